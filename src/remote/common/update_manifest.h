#pragma once
// Signed agent updates as gateway and device both read them: the manifest that describes a
// program file, the rotation that moves the devices' trust to a new key, the texts their
// Ed25519 signatures cover, and the checks. Keys and signatures are standard base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

// A key rotation: "old" signed the move to "new" over rotationText.
struct updRotation {
  std::string Old;
  std::string New;
  std::string Sig;
};

// An update manifest: the program's version, SHA-256 (hex), length and the signature of
// updateText; the gateway may attach a rotation.
struct updManifest {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  std::string Sig;
  std::optional<updRotation> Rotation;
};

inline constexpr int64_t kUpdMinSize = 1048576;
inline constexpr int64_t kUpdMaxSize = 314572800;

// "tolvi-rc-update|" version "|" sha256 "|" size, the fields exactly as they stand.
std::string updateText(std::string_view version, std::string_view sha256, int64_t size);
// "tolvi-rc-rotate|" old "|" new.
std::string rotationText(std::string_view oldKey, std::string_view newKey);

// Whether version a is older than b: dotted parts compared as decimal numbers, a missing or
// non-numeric part counting as 0 ("2.3" equals "2.3.0", "2.10" is newer than "2.9").
bool versionLess(std::string_view a, std::string_view b);

// The manifest check: the key, the signature, no downgrade below `ownVersion`, then the
// plausibility of hash length and size. Throws Error with the German reason of the first
// that fails. The rotation is not looked at.
void verifyManifest(std::string_view pubB64, std::string_view ownVersion, const updManifest& m);

// The rotation's new key when it is valid for the trusted key (its "old" equal to it, both
// keys 32 bytes, the signature the trusted key's over rotationText); else empty.
std::string rotatedKey(std::string_view trustedB64, const std::optional<updRotation>& r);

// Decoding as the manifest and rotation files and answers hold them (keys matched without
// regard to case, unknown keys ignored); Error for anything that is no such object or whose
// fields have the wrong kind.
updManifest decodeManifest(std::string_view json);
updRotation decodeRotation(std::string_view json);
// Keys in the order version, sha256, size, sig, rotation (left out when absent); compact
// with an empty `indent`, else one element per line.
std::string encodeManifest(const updManifest& m, std::string_view indent = {});
std::string encodeRotation(const updRotation& r, std::string_view indent = {});

}  // namespace pelkar
