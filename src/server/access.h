#pragma once
// The guards of the server's front door that live as long as its App: the security log of
// the data directory and the failure counter of logins and codes. The server module attaches
// them (Module::attach); every handler reaches them through its App.
//
// Threads: both guard themselves (auth/seclog.h, auth/limiter.h); the struct itself is fixed
// once attached.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/limiter.h"
#include "auth/netguard.h"
#include "auth/password.h"
#include "auth/seclog.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;

struct AccessGuards {
  // Opens the security log beside the App's store, under the store's data key.
  explicit AccessGuards(App& app);

  SecLog log;
  Limiter limiter;
  // The key derivation of every password check at login. Tests that run many logins hand
  // in a cheaper one; everything else keeps the real one.
  PasswordKdf kdf = defaultPasswordKdf;
  // Checks a login's second-factor code (authenticator or backup code) of an account that
  // has one enrolled, inside the login's write transaction. Set by the second-factor
  // subsystem; while it is unset no code passes, so an enrolled account cannot sign in.
  std::function<bool(Tx& tx, const std::string& userID, std::string_view code)> verifySecondFactor;

  // The allowed-network guard (guardNetwork, server/routes.h), and when each refused address
  // was last put on record ("net.denied" at most once an hour per address).
  NetGuard net;
  std::mutex deniedMu;
  std::map<std::string, Time, std::less<>> denied;
};

// The App's guards; Error when the server module did not attach them.
AccessGuards& accessGuards(App& app);
// The App's security log, or null when none was attached (audit then records nothing).
SecLog* secLog(App& app);

}  // namespace pelkar
