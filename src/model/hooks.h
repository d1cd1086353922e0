#pragma once
// The calls of the work-item rules into subsystems that sit above this folder: the
// notifier, the monitoring engine and the satisfaction surveys. Each subsystem assigns its
// function at start-up, before any thread but the first runs and before any transaction;
// afterwards the hooks are only read, so they need no lock. An unset hook does nothing.
//
// Every hook is called inside the caller's write transaction with that transaction; it
// must not open a transaction of its own (the store's lock is not re-entrant) and reports
// no failure: an exception escaping a hook is a programming error of that subsystem.

#include <functional>
#include <string_view>
#include <vector>

#include "store/obj.h"

namespace pelkar {

class Tx;

struct Hooks {
  // The notifier's queue: once per object event ("created", "updated", "commented") with
  // the changes of the event (empty for "created").
  std::function<void(Tx& tx, const Obj& o, std::string_view event,
                     const std::vector<Change>& changes)>
      queue;
  // Monitoring: each time an incident reaches "Closed".
  std::function<void(Tx& tx, const Obj& incident)> onIncidentResolved;
  // Surveys: after every accepted status change, with the new status.
  std::function<void(Tx& tx, const Obj& o, std::string_view status)> csatOnStatus;
  // Set by the processes that hold the application (the server, the mail import). Service
  // levels, and with them the criterion field "@slo", exist only there: without it "@slo"
  // matches nothing.
  bool appStarted = false;
};

// The one set of hooks of the process.
Hooks& hooks();

}  // namespace pelkar
