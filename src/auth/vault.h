#pragma once
// The credential vault's sealed entries: a customer's secret (a device password, a Wi-Fi
// key) sealed with the vault key — 32 random bytes in ".vault-key", apart from the data key —
// and kept in the store's secrets map under "cred:" + the Credential's id.
//
// Sealed form: standard base64 of nonce (12 random bytes), AES-256-GCM ciphertext and tag.
// The associated data is the entry's own key ("cred:" + id), so a sealed text moved to
// another credential's entry does not open there.
//
// Pure functions of their arguments except vaultRemove, which edits the caller's
// transaction; safe from any thread.

#include <string>
#include <string_view>

namespace pelkar {

class Tx;

inline constexpr std::string_view kVaultPrefix = "cred:";
inline constexpr std::string_view kVaultKeyMissing = "Tresor-Schlüssel fehlt";
inline constexpr std::string_view kVaultDamaged = "Eintrag beschädigt";
inline constexpr std::string_view kVaultWrongKey =
    "Entschlüsselung fehlgeschlagen – passt der Tresor-Schlüssel (.vault-key) zur Datenbank?";

// The secrets-map key of a credential's entry.
std::string vaultEntryKey(std::string_view credentialID);

// Seals `secret` for the credential. Throws Error(kVaultKeyMissing) unless the key is 32
// bytes long.
std::string vaultSeal(std::string_view key, std::string_view credentialID, std::string_view secret);
// Opens an entry of the credential. Throws Error with, in this order of checks,
// kVaultKeyMissing, kVaultDamaged (no base64, shorter than the nonce) or kVaultWrongKey
// (the seal does not open: another key, another credential's entry, changed bytes).
std::string vaultOpen(std::string_view key, std::string_view credentialID, std::string_view sealed);

// Removes the credential's entry, for the final purge of a Credential object.
void vaultRemove(Tx& tx, std::string_view credentialID);

}  // namespace pelkar
