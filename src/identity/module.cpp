#include "identity/module.h"

#include <string>

#include <fmt/format.h>

#include "auth/second_factor.h"
#include "auth/vault.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "identity/routes.h"
#include "server/access.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/crypt.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kVaultKeyContext = "Tresor-Schlüssel: ";

struct IdentityState {
  std::string vaultKey;  // empty: the vault is unavailable
};

// The credentials whose secret is sealed under the vault key.
size_t sealedSecrets(const Tx& tx) {
  const auto& secrets = tx.D().Secrets;
  size_t n = 0;
  for (auto it = secrets.lower_bound(kVaultPrefix);
       it != secrets.end() && hasPrefix(it->first, kVaultPrefix); ++it) {
    if (!it->second.empty()) ++n;
  }
  return n;
}

// A new key beside sealed secrets would open none of them, while the listing called the key
// fine: only the old file or the recovery may bring the key back, so the start stops.
void refuseNewVaultKey(App& app) {
  const size_t sealed = app.store().Read([](const Tx& tx) { return sealedSecrets(tx); });
  if (sealed == 0) return;
  const std::string lost =
      sealed == 1 ? std::string(
                        "die Datenbank enthält aber ein damit verschlüsseltes Kennwort – "
                        "mit einem neuen Schlüssel ließe es sich nicht mehr öffnen")
                  : fmt::format(
                        "die Datenbank enthält aber {} damit verschlüsselte Kennwörter – "
                        "mit einem neuen Schlüssel ließen sie sich nicht mehr öffnen",
                        sealed);
  throw Error(std::string(kVaultKeyContext) + missingKeyMessage(DataDir::kVaultKey, lost));
}

// A vault key that cannot be read leaves the vault unavailable and the server runs on; a
// missing one is created, unless secrets are sealed under the one that went missing.
std::string loadVaultKey(App& app) {
  const DataDir& dir = app.store().dataDir();
  try {
    return readKeyFile(dir, DataDir::kVaultKey);
  } catch (const Error& e) {
    if (!e.notFound()) {
      logf("{}{}", kVaultKeyContext, e.what());
      return {};
    }
  } catch (const std::exception& e) {
    logf("{}{}", kVaultKeyContext, e.what());
    return {};
  }
  refuseNewVaultKey(app);
  try {
    return loadOrCreateKey(dir, DataDir::kVaultKey);
  } catch (const std::exception& e) {
    logf("{}{}", kVaultKeyContext, e.what());
    return {};
  }
}

Module make() {
  Module m;
  m.name = "identity";
  m.attach = [](App& a) {
    a.attached().emplace<IdentityState>(IdentityState{loadVaultKey(a)});
    accessGuards(a).verifySecondFactor = [](Tx& tx, const std::string& userID,
                                            std::string_view code) {
      return verifySecondFactor(tx, userID, code, tx.now());
    };
  };
  m.routes = [](Routes& r) {
    addSecondFactorRoutes(r);
    addVaultRoutes(r);
  };
  return m;
}

}  // namespace

const std::string& vaultKey(App& app) {
  IdentityState* s = app.attached().find<IdentityState>();
  if (!s) throw Error("Tresor nicht eingerichtet");
  return s->vaultKey;
}

const Module& identityModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
