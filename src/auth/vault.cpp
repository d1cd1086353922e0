/*
 * Seals a credential's secret into base64 text bound to that credential's map key, opens it again,
 * and erases the entry.
 */
#include "auth/vault.h"

#include "base/encoding.h"
#include "base/error.h"
#include "store/crypt.h"
#include "store/store.h"

namespace pelkar {

std::string vaultEntryKey(std::string_view credentialID) {
  std::string k(kVaultPrefix);
  k += credentialID;
  return k;
}

std::string vaultSeal(std::string_view key, std::string_view credentialID,
                      std::string_view secret) {
  if (key.size() != 32) throw Error(std::string(kVaultKeyMissing));
  return base64Encode(gcmSeal(key, secret, vaultEntryKey(credentialID)));
}

std::string vaultOpen(std::string_view key, std::string_view credentialID,
                      std::string_view sealed) {
  if (key.size() != 32) throw Error(std::string(kVaultKeyMissing));
  const std::optional<std::string> raw = base64Decode(sealed);
  // Sixteen base64 characters decode to 12 bytes and go on to gcmOpen; twelve characters give 9
  // bytes and stop here.
  if (!raw || raw->size() < 12) throw Error(std::string(kVaultDamaged));
  try {
    return gcmOpen(key, *raw, vaultEntryKey(credentialID));
  } catch (const Error&) {
    // Each Error from gcmOpen ends in this one text, so its own cause does not reach the caller.
    throw Error(std::string(kVaultWrongKey));
  }
}

void vaultRemove(Tx& tx, std::string_view credentialID) {
  tx.Secrets().erase(vaultEntryKey(credentialID));
}

}  // namespace pelkar
