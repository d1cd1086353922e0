#pragma once
// The update-signing tool: run on a separate computer of the service provider, it keeps the
// Ed25519 signing key in the signer's own account (user-scope key protection) and writes the
// signed manifests and key rotations that devices check before they update (see
// remote/common/update_manifest.h). Three command words: "update-schluessel",
// "update-signieren", "update-rotation".

#include <string>
#include <string_view>
#include <vector>

#include "platform/keyprotect.h"
#include "remote/common/update_manifest.h"

namespace pelkar {

inline constexpr std::string_view kSigningKeyFile = "update-signing.key";
inline constexpr std::string_view kSigningPubFile = "update-signing.pub";

// The tool for one of its command words; returns the exit code (0, 1 failure, 2 wrong use).
int runUpdateSign(std::string_view word, const std::vector<std::string>& args);

// The default key folder: $TOLVI_SCHLUESSEL_DIR, else "TOLVI-Schluessel" in the home folder;
// Error when there is no home folder or the path lies in a synchronised cloud folder.
std::string updSigningDir();
// The 64-byte private key of the folder; Error "kein Signaturschlüssel (…)" when the file
// cannot be read, "Signaturschlüssel nicht lesbar (anderes Windows-Konto?)" when it does not
// open under this account or has the wrong length.
std::string loadSigningKey(const MasterKeys& keys, const std::string& dir);
// The folder's public key (base64), made with a fresh key pair when no key file exists
// (`created` true then). An existing key file is never replaced, not even one that does not
// open under this account.
std::string createSigningKey(const MasterKeys& keys, const std::string& dir, bool& created);
// The manifest of the program file: its SHA-256 and length signed with `priv` for `version`.
updManifest signManifest(std::string_view priv, const std::string& path,
                         const std::string& version);
// The move of trust from the old key (`oldPriv`'s public half) to `newPub`; Error "neuer
// öffentlicher Schlüssel ungültig" unless newPub is base64 of 32 bytes.
updRotation signRotation(std::string_view oldPriv, const std::string& newPub);

}  // namespace pelkar
