/*
 * Replaces one account's password offline: the new hash goes into the opened store in a single
 * write, and the plain password is printed only after the save has returned.
 */
#include "server/reset_password.h"

#include <cstdio>
#include <exception>
#include <string>

#include "auth/password.h"
#include "base/error.h"
#include "base/flags.h"
#include "server/cli.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

int resetPassword(const std::vector<std::string>& args) {
  FlagSet flags("reset-password");
  std::string dataDir, user;
  flags.stringVar(&dataDir, "data", defaultDataDir(), "Datenverzeichnis");
  flags.stringVar(&user, "user", "", "Benutzername");
  // A value here is the exit code to end with; without one the command goes on.
  if (auto code = parseCommandFlags(flags, "reset-password", args)) return *code;
  if (user.empty()) {
    std::puts("--user angeben");
    return 2;
  }
  try {
    DataDir dir(dataDir, MasterKeys::fromEnvironment());
    dir.claim("reset-password");
    std::unique_ptr<Store> store = OpenStore(dir);
    // 12 random bytes: 16 characters of letters, digits, "-" and "_".
    const std::string password = randToken(12);
    // Hashed before the write begins, so the store is not held meanwhile.
    const std::string hash = hashPassword(password);
    store->Write([&](Tx& tx) {
      const Obj* found = tx.Find("User", "userName", user);
      // Leaves before anything is changed; the handler below then skips the save and returns 1.
      if (!found) throw Error("Benutzer nicht gefunden");
      Obj* u = tx.Mut(found);
      // An account whose login was switched off can sign in again after the reset.
      u->P["loginEnabled"] = true;
      // Keyed by the object's ID, not the user name given.
      tx.Secrets()["pw:" + u->ID] = hash;
    });
    store->Save();
    std::printf("Neues Kennwort: %s\n", password.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::puts(e.what());
    return 1;
  }
}

}  // namespace pelkar
