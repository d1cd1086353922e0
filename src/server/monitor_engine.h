#pragma once
// The monitoring engine as the object tasks see it: the few operations on computers, groups
// and alerts that the monitoring tasks hand on. The engine itself lives with the endpoint
// agent and registers itself at start-up (registerMonitorEngine); until one is registered,
// the tasks that need it refuse with kMonitorUnavailable before they change anything.
//
// Threads and locks: every operation runs inside the caller's write transaction on the
// caller's Tx and opens none. An engine that keeps state of its own (the in-memory monitor
// instances) takes its own lock inside the call, that is after the store's exclusive lock,
// never before it, so the two locks are always taken in one order. An operation that
// throws Error fails the task, and the task's transaction undoes everything.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "model/actors.h"

namespace pelkar {

class App;
class Tx;
struct Obj;

inline constexpr std::string_view kMonitorUnavailable = "Überwachung nicht verfügbar";

class MonitorEngine {
 public:
  virtual ~MonitorEngine() = default;

  // The ids the group stands for: its relation "members" and the objects of its
  // "targetClass" that match its "criteria". The ids may name anything or nothing.
  virtual std::set<std::string> groupMembers(Tx& tx, const Obj& group) = 0;
  // A non-zero `until` in the future starts or changes the computer's maintenance; the zero
  // time (or a past one) ends it.
  virtual void setMaintenance(Tx& tx, const Obj& computer, const Time& until,
                              std::string_view category, std::string_view reason,
                              const Actor& actor) = 0;
  // Clears the computer's monitor states and closes its open alerts.
  virtual void resetHealth(Tx& tx, const Obj& computer, const Actor& actor) = 0;
  // Recomputes the computer's "health" at `at`.
  virtual void rollup(Tx& tx, const Obj& computer, const Time& at) = 0;
  // Closes the alert ("resolutionState" "255") at `at`; `automatic` for the engine's own
  // closing, false when a person closes it.
  virtual void closeAlert(Tx& tx, const Obj& alert, const Actor& actor, bool automatic,
                          const Time& at) = 0;
};

// Registers the App's engine. Part of the App's start (Module::attach), before any request
// runs; a second registration is a programming error (Error).
void registerMonitorEngine(App& app, std::shared_ptr<MonitorEngine> engine);
// The registered engine, or null while none is.
MonitorEngine* monitorEngine(App& app);

}  // namespace pelkar
