/*
 * Works out which service-level objectives apply to an object and how it stands against each. The
 * SLOPlan constructor copies what it needs of the enabled objectives, their queues and calendars
 * out of the transaction; pick matches one object against the queues and notes its dates, and
 * instances turns that into deadlines and states from the plan's own data. SLOPlan::current keeps
 * one plan per thread and drops it from use once the store or a class mark differs. sloInstances
 * runs these steps for a single object, and resolutionTarget builds on it, with the priority's
 * minutes as the fallback.
 */
#include "model/slo.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "model/business_hours.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/priority.h"
#include "model/status.h"
#include "store/store.h"

namespace pelkar {

namespace {

// An absent key yields a reference to one shared null; otherwise the reference points into the
// object and lives no longer than it does.
const Json& prop(const Obj& o, std::string_view key) {
  static const Json kNull;
  auto it = o.P.find(key);
  return it == o.P.end() ? kNull : it->second;
}

}  // namespace

void SLOInst::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("slo");
  w.string(SLO);
  w.key("name");
  w.string(Name);
  w.key("metric");
  w.string(Metric);
  w.key("start");
  w.time(Start);
  w.key("target");
  w.time(Target);
  w.key("warn");
  w.time(Warn);
  if (End) {
    w.key("end");
    w.time(*End);
  }
  w.key("status");
  w.string(Status);
  if (!Problem.empty()) {
    w.key("problem");
    w.string(Problem);
  }
  w.endObject();
}

// An enabled objective and what its evaluation reads of it, its queue and its calendar.
struct SLOPlan::Objective {
  std::string id, name, metric, targetClass;
  std::vector<Criterion> criteria;  // the queue's
  int64_t target = 0, warning = 0;
  size_t calendar = SIZE_MAX;  // into calendars_; SIZE_MAX: none
};

// A calendar of the objectives: what the walk reads of it, and what of it does not read.
struct SLOPlan::Calendar {
  std::string id;
  BusinessHours hours;
  std::string problem;
};

// "SLO" is listed from the start, so that a plan made while no objective existed still goes stale
// when the first one is added.
SLOPlan::SLOPlan(const Tx& tx) : readClasses_{"SLO"} {
  // An object read, or missing where a relation names one.
  auto read = [&](std::string_view id) {
    const Obj* o = tx.Get(id);
    if (!o) {
      // An empty id is a relation that is not set, which is nothing missing. A set id without an
      // object leaves no class to watch, so current must not keep such a plan.
      sawMissing_ = sawMissing_ || !id.empty();
      return o;
    }
    if (std::find(readClasses_.begin(), readClasses_.end(), o->Class) == readClasses_.end())
      readClasses_.push_back(o->Class);
    return o;
  };
  for (const Obj* slo : tx.Live("SLO")) {
    if (!slo->B("enabled")) continue;
    const Obj* queue = read(slo->R1("queue"));
    if (!queue) continue;
    Objective& ob = objectives_.emplace_back();
    ob.id = slo->ID;
    ob.name = slo->S("displayName");
    ob.metric = slo->S("metric");
    ob.targetClass = queue->S("targetClass");
    ob.criteria = criteriaFromAny(prop(*queue, "criteria"));
    ob.target = slo->I("targetMinutes");
    ob.warning = slo->I("warningMinutes");
    if (const Obj* cal = read(slo->R1("calendar"))) {
      // Objectives mostly share a calendar or two.
      auto same = std::find_if(calendars_.begin(), calendars_.end(),
                               [&](const Calendar& c) { return c.id == cal->ID; });
      // An index, since calendars_ may still move as it grows. For a new calendar it is the
      // current size, which is the place emplace_back fills next: with two calendars held, the
      // third gets 2.
      ob.calendar = size_t(same - calendars_.begin());
      if (same == calendars_.end()) {
        Calendar& c = calendars_.emplace_back();
        c.id = cal->ID;
        c.hours = readBusinessHours(cal);
        c.problem = calendarProblem(*cal);
      }
    }
  }
}

// Defined here because Objective and Calendar are complete types in this file, which the vectors
// need to move and destroy their elements.
SLOPlan::SLOPlan(SLOPlan&&) noexcept = default;
SLOPlan& SLOPlan::operator=(SLOPlan&&) noexcept = default;
SLOPlan::~SLOPlan() = default;

SLOPlan::Pick SLOPlan::pick(const Tx& tx, const Obj& o, const Time& now) const {
  Pick p;
  if (!o.S("imported").empty()) return p;
  evalCtx ctx{"", now, &tx};
  ctx.inServiceLevels = true;
  for (size_t i = 0; i < objectives_.size(); ++i) {
    const Objective& ob = objectives_[i];
    if (classMatches(o.Class, ob.targetClass) && matchAll(o, ob.criteria, ctx)) {
      p.objectives.push_back(i);
    }
  }
  // The dates can stay unset, because instances reads them inside its loop over the picked
  // objectives.
  if (p.objectives.empty()) return p;
  p.created = o.Created;
  p.responded = o.T("firstResponseDate");
  p.resolved = o.T("resolvedDate");
  p.completed = o.T("completedDate");
  p.finished = isFinishedStatus(o.S("status"));
  return p;
}

// Example for hours without a break, target 240 and warning 60 minutes, created at 08:00: Warn is
// 11:00 and Target 12:00. An open object is "active" at 11:00, "warning" from just after that up
// to and including 12:00, and "breached" later, as both comparisons are strict.
std::vector<SLOInst> SLOPlan::instances(const Pick& pick, const Time& now) const {
  static const BusinessHours kAroundTheClock;
  std::vector<SLOInst> out;
  for (size_t i : pick.objectives) {
    const Objective& ob = objectives_[i];
    const Calendar* cal = ob.calendar == SIZE_MAX ? nullptr : &calendars_[ob.calendar];
    const BusinessHours& walk = cal ? cal->hours : kAroundTheClock;
    SLOInst in;
    in.SLO = ob.id;
    in.Name = ob.name;
    in.Metric = ob.metric;
    in.Start = pick.created;
    in.Target = addBusinessMinutes(walk, pick.created, ob.target);
    in.Warn = addBusinessMinutes(walk, pick.created, ob.target - ob.warning);
    if (cal) in.Problem = cal->problem;
    Time end;
    if (in.Metric == "response") {
      end = pick.responded;
    } else {
      end = pick.resolved;
      // A service request is completed without a resolvedDate (setStatus writes completedDate for
      // it), so that date ends the objective instead.
      if (end.isZero()) end = pick.completed;
    }
    if (!end.isZero()) {
      in.End = end;
      in.Status = end > in.Target ? "breached" : "met";
    } else if (pick.finished) {
      // Finished without a date for this metric, such as a cancelled request: it counts as met
      // whatever the time, and End stays empty.
      in.Status = "met";
    } else if (now > in.Target) {
      in.Status = "breached";
    } else if (now > in.Warn) {
      in.Status = "warning";
    } else {
      in.Status = "active";
    }
    out.push_back(std::move(in));
  }
  return out;
}

namespace {

// A plan with the marks of the classes it was read from.
struct KeptPlan {
  uint64_t store = 0;  // Tx::StoreSerial
  std::vector<std::pair<std::string, uint64_t>> marks;
  SLOPlan plan;
};

bool stillCurrent(const KeptPlan& k, const Tx& tx) {
  if (k.store != tx.StoreSerial()) return false;
  for (const auto& [cls, mark] : k.marks) {
    // ClassMark may give no mark at all; the empty optional differs from every number, so the plan
    // then counts as stale.
    if (tx.ClassMark(cls) != mark) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const SLOPlan> SLOPlan::current(const Tx& tx) {
  // One per thread: the requests that read in parallel share no plan and take no lock for it,
  // and each thread makes its own once after a change.
  thread_local std::shared_ptr<const KeptPlan> kept;
  // The returned pointer shares ownership of the whole KeptPlan, so a caller's plan outlives its
  // replacement in `kept`.
  if (kept && stillCurrent(*kept, tx)) return {kept, &kept->plan};
  auto made = std::make_shared<KeptPlan>(KeptPlan{tx.StoreSerial(), {}, SLOPlan(tx)});
  bool keep = !made->plan.sawMissing_;
  for (const std::string& cls : made->plan.readClasses_) {
    const std::optional<uint64_t> mark = tx.ClassMark(cls);
    if (!mark) keep = false;
    if (!keep) break;
    made->marks.emplace_back(cls, *mark);
  }
  // A plan that cannot be kept serves this call alone. The one kept before stays in place and is
  // tested again next time.
  if (keep) kept = made;
  return {made, &made->plan};
}

std::vector<SLOInst> sloInstances(const Tx& tx, const Obj& o, const Time& now) {
  const std::shared_ptr<const SLOPlan> plan = SLOPlan::current(tx);
  return plan->instances(plan->pick(tx, o, now), now);
}

std::optional<Time> earliestResolution(const std::vector<SLOInst>& ins) {
  std::optional<Time> best;
  for (const SLOInst& in : ins) {
    if (in.Metric == "response") continue;
    if (!best || in.Target < *best) best = in.Target;
  }
  return best;
}

Time resolutionTarget(const Tx& tx, const Obj& o) {
  if (const std::optional<Time> best = earliestResolution(sloInstances(tx, o, tx.now()))) {
    return *best;
  }
  // Reached also for imported objects and for those that only response objectives select. These
  // minutes run on the plain clock, not in business hours.
  return o.Created.add(std::chrono::minutes(resolutionMinutes(tx, o.I("priority"))));
}

}  // namespace pelkar
