#pragma once
// Service levels: a "SLO" object promises a first response or a resolution within business
// minutes of a calendar, for the objects of its queue. The state of an object against each
// objective is computed on demand and never stored. Reads the caller's transaction only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class JsonWriter;
class Tx;
struct Obj;

struct SLOInst {
  std::string SLO;          // id of the objective
  std::string Name;         // its "displayName"
  std::string Metric;       // its "metric"; anything but "response" is resolution
  Time Start;               // the object's creation
  Time Target;              // the deadline, UTC
  Time Warn;                // from here on "warning", UTC
  std::optional<Time> End;  // when the objective was fulfilled
  std::string Status;       // "met", "breached", "warning" or "active"
  // What of the calendar could not be read (calendarProblem, model/business_hours.h), so
  // that a deadline computed with a default is never shown as if it were the calendar's.
  std::string Problem;

  // {"slo","name","metric","start","target","warn"[,"end"],"status"[,"problem"]}, times in
  // RFC 3339; "problem" only when set.
  void writeJson(JsonWriter& w) const;
};

// One record per enabled objective whose queue selects the object (class and criteria,
// evaluated at `now` without a current user), in Live order of the objectives; empty for an
// imported object. Safe to call from criteria evaluation: the queue criteria are evaluated
// with "@slo" matching nothing, so an objective never evaluates itself again. Takes the plan
// from SLOPlan::current.
std::vector<SLOInst> sloInstances(const Tx& tx, const Obj& o, const Time& now);

// The resolution deadline of a ticket: the earliest target of the resolution objectives
// that select it (walked in their calendars' business time), else its creation plus the
// plain resolution minutes of its priority (model/priority.h). The one computation behind
// "targetResolutionTime", so that a ticket's header, its field and its service-level table
// name the same time. Reads `o` as given, which need not be in the store yet.
Time resolutionTarget(const Tx& tx, const Obj& o);
// The earliest target among the resolution objectives of `ins`; nullopt without one.
std::optional<Time> earliestResolution(const std::vector<SLOInst>& ins);

// sloInstances in two steps, for lists of many objects: which objectives select an object is
// decided in the transaction (pick), its deadlines and states are walked in the calendars
// afterwards (instances), without the store. The plan keeps what it needs of the objectives,
// their queues and calendars as the transaction held them.
class SLOPlan {
 public:
  explicit SLOPlan(const Tx& tx);
  SLOPlan(SLOPlan&&) noexcept;
  SLOPlan& operator=(SLOPlan&&) noexcept;
  ~SLOPlan();

  // What instances needs of one object: the objectives that select it and its own times.
  struct Pick {
    std::vector<size_t> objectives;  // into the plan, in Live order of the objectives
    Time created, responded, resolved, completed;
    bool finished = false;
  };
  // In the transaction the plan was made in (or one that has changed none of it).
  Pick pick(const Tx& tx, const Obj& o, const Time& now) const;
  // sloInstances(tx, o, now) for the pick of o.
  std::vector<SLOInst> instances(const Pick& pick, const Time& now) const;

  // SLOPlan(tx), or the plan made last on this thread while nothing it was made from may
  // have changed since (Tx::ClassMark): the store is the same and no object of a class it
  // read has changed, none of them is held for changing by `tx`, and no object it looked
  // for was missing. Never null.
  static std::shared_ptr<const SLOPlan> current(const Tx& tx);

 private:
  struct Objective;
  struct Calendar;
  std::vector<Objective> objectives_;
  std::vector<Calendar> calendars_;
  // What current needs to know of the plan's making: the classes of the objects read, and
  // whether a relation named an object that did not exist (one may appear under that id).
  std::vector<std::string> readClasses_;
  bool sawMissing_ = false;
};

}  // namespace pelkar
