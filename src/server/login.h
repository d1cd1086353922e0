#pragma once
// The front door of the console: who the server is and whether it still needs its first
// administrator, the one-time setup of that administrator, password login and logout, the
// session bootstrap answer, and the customer filter the console keeps on the user.
//
//   GET  /api/meta        open     {"name","version","build","setup","server"[,"demo"]}
//   POST /api/setup       open     the first administrator, signed in at once
//   POST /api/login       open     password (and, where enrolled, second factor)
//   POST /api/logout      open     ends the cookie's session, also without one
//   GET  /api/session     session  "me", classes, lists, nav, public settings, write rights
//   PUT  /api/me/tenant   console  {"org": id} stored as the user's "consoleTenant"
//
// Setup happens once per data directory: the first administrator leaves a marker in the
// secrets map ("setup:done") that outlives every account, so the open setup route never
// hands out a new administrator later, not even when every administrator was disabled or
// deleted. Such a lock-out is mended on the machine with `pelkar reset-password`.

#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

class App;
class Routes;
class Tx;

// The secret that marks a data directory as set up.
inline constexpr std::string_view kSetupMarker = "setup:done";

// True while the first administrator is missing: no setup marker and no live user with
// "loginEnabled" true and a stored password hash. Its own read transaction.
bool needsSetup(App& app);
// The same inside a transaction.
bool needsSetup(const Tx& tx);

// How to sign in to a demo, for its sign-in page: the demo module attaches it
// (App::attached), and /api/meta answers it as "demo" {"console","portal"[,"password"]} while
// demo mode is on. `password` only when it is the demo's public built-in one: a password of
// its own (DEMO_PASSWORD) is the operator's to hand out.
struct DemoSignIn {
  std::vector<std::string> console, portal;  // user names
  std::string password;
};

// Registers the routes above.
void addLoginRoutes(Routes& r);

// Seeding: sets the setup marker on a data directory set up before the marker existed (one
// enabled account with a password is proof enough).
void markSetUp(App& app);
// Records "server.start" with the bound address; once the listener is open.
void recordServerStart(App& app);

}  // namespace pelkar
