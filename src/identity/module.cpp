#include "identity/module.h"

#include <string>

#include "auth/second_factor.h"
#include "auth/vault.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/routes.h"
#include "server/access.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/crypt.h"
#include "store/store.h"

namespace pelkar {
namespace {

struct IdentityState {
  std::string vaultKey;  // empty: the vault is unavailable
};

// A vault key that cannot be loaded leaves the vault unavailable; the server runs on.
std::string loadVaultKey(App& app) {
  try {
    return loadOrCreateKey(app.store().dataDir(), kVaultKeyFile);
  } catch (const std::exception& e) {
    logf("Tresor-Schlüssel: {}", e.what());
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
