#pragma once
// Where the subsystems above the server join a server start. The server cannot call them
// (they depend on it), so each fills its slot from app's main before any role runs;
// startServer calls the slots in the order listed here, and an empty slot is skipped. After
// start-up the hooks are only read.

#include <functional>
#include <stop_token>
#include <vector>

namespace pelkar {

class App;
class Routes;

struct ServerHooks {
  // ---- start-up, after the local token is written and before the first save ----
  std::function<void(App&)> createNotifier;   // the notification component (mail)
  std::function<void(App&)> seedDefaults;     // lists, navigation, settings, default objects
  std::function<void(App&)> seedDemo;         // demo mode only: the demo data set
  std::function<void(App&)> mspDemoTick;      // demo mode only: one provider-side demo tick
  std::function<void(App&)> seedHelpLibrary;  // the built-in help articles

  // ---- background tasks, each on its own thread, in this order after the first save ----
  // Runs once; returns how many attachment files it encrypted. Failures are thrown and
  // logged ("Anhänge verschlüsseln: …").
  std::function<int(App&)> migrateAttachments;
  // The long-running tasks end when the token asks them to stop.
  std::function<void(App&, std::stop_token)> rcWatchdog;  // remote-support watchdog
  std::function<void(App&, std::stop_token)> m365Job;     // one tenant sync pass (m365Loop)
  std::function<void(App&, std::stop_token)> mailLoop;    // support-mailbox poll
  std::function<void(App&, std::stop_token)> certLoop;    // certificate expiry checks
  std::function<void(App&, std::stop_token)> notifierWorker;

  // ---- the route table: each adds its subsystem's routes (see server/routes.h) ----
  std::vector<std::function<void(App&, Routes&)>> routes;
};

// The process's hooks; filled by app's main before the dispatcher runs.
ServerHooks& serverHooks();

}  // namespace pelkar
