#include "model/jobs.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/events.h"
#include "model/history.h"
#include "model/slo.h"
#include "model/status.h"
#include "store/read_slices.h"
#include "store/store.h"
#include "store/write_slices.h"

namespace pelkar {

namespace {

// More than any span of time the years 1..9999 can hold, in days.
constexpr int64_t kMaxCloseDays = 4'000'000;

// Whether `later` lies strictly more than `days` whole days after `earlier`.
bool moreThanDays(const Time& earlier, const Time& later, int64_t days) {
  const int64_t limit = std::min(days, kMaxCloseDays) * 86400;
  const int64_t secs = later.sec - earlier.sec;
  return secs > limit || (secs == limit && later.nsec > earlier.nsec);
}

// The live incidents that may be in "Resolved", in Live order: from the index of statuses
// where the store has one (it finds them by the folded status), else all of them.
std::vector<const Obj*> resolvedIncidents(const Tx& tx) {
  const std::string key = caseFoldKey("Resolved");
  const std::optional<size_t> indexed = tx.CountNewest("Incident", "status", key);
  if (!indexed) return tx.Live("Incident");
  std::vector<const Obj*> out;
  if (*indexed == 0) return out;
  tx.EachNewest("status", {{"Incident", key}}, [&](const Obj& o) {
    out.push_back(&o);
    return true;
  });
  std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) {
    return a->Created != b->Created ? a->Created < b->Created : a->ID < b->ID;
  });
  return out;
}

}  // namespace

void autoCloseJob(Tx& tx, const Time& now) {
  const int64_t days = tx.SettingInt("incidentCloseDays", 7);
  if (days <= 0) return;
  for (const Obj* inc : resolvedIncidents(tx)) {
    if (inc->S("status") != "Resolved") continue;
    const Time resolved = inc->T("resolvedDate");
    if (resolved.isZero() || !moreThanDays(resolved, now, days)) continue;
    try {
      setStatus(tx, *inc, "Closed", systemActor);
    } catch (const Error&) {
    }
  }
}

namespace {

// The key under which the index of the open work items finds them.
constexpr std::string_view kOpen = "1";

// The classes whose objects get service-level flags: work items but the two activities.
template <typename F>
void eachFlaggedClass(F f) {
  for (const Class& c : classes()) {
    if (isWorkItem(c.name) && !isActivity(c.name)) f(c.name);
  }
}

bool flagged(const Obj& o) {
  return !o.Deleted && !isActivity(o.Class) && isWorkItem(o.Class) &&
         !isFinishedStatus(o.S("status"));
}

bool announced(const Obj& o, const SLOInst& in) {
  return (in.Status != "warning" && in.Status != "breached") ||
         o.S("sloflag:" + in.SLO) == in.Status;
}

// Whether an incident's stored deadline is no longer the one its service level counts: a
// calendar, an objective or its queue has changed since it was set.
bool targetMoved(const Obj& stored, const std::vector<SLOInst>& ins) {
  if (stored.Class != "Incident") return false;
  const Time t = stored.T("targetResolutionTime");
  const std::optional<Time> want = earliestResolution(ins);
  return !t.isZero() && want && want->truncateToSeconds() != t;
}

// Flags `o` (a flagged work item of tx) for each objective that turned "warning" or
// "breached" since it was last announced, and moves an incident's deadline to its service
// level's (not a change of its own: the objective moved it).
void flagObject(Tx& tx, const SLOPlan& plan, const Obj& o, const Time& now) {
  const std::vector<SLOInst> ins = plan.instances(plan.pick(tx, o, now), now);
  if (targetMoved(o, ins)) tx.Mut(&o)->SetT("targetResolutionTime", *earliestResolution(ins));
  for (const SLOInst& in : ins) {
    if (announced(o, in)) continue;
    Obj* m = tx.Mut(&o);
    m->P["sloflag:" + in.SLO] = in.Status;
    addLog(tx, *m, systemActor, "system",
           (in.Status == "breached" ? "Service Level verletzt: " : "Service Level-Warnung: ") +
               in.Name,
           true, 0);
    announce(tx, *m, "updated", {Change{"slo", Json(), in.Status}});
  }
}

}  // namespace

void indexOpenWorkItems(Store& store) {
  eachFlaggedClass([&](const std::string& cls) {
    store.indexKeys(cls, kOpenWorkItems, [](const Obj& o, std::vector<std::string>& keys) {
      if (!isFinishedStatus(o.S("status"))) keys.emplace_back(kOpen);
    });
  });
}

void sloFlagJob(Tx& tx, const Time& now) {
  const std::shared_ptr<const SLOPlan> plan = SLOPlan::current(tx);
  for (const Obj* o : tx.All()) {
    if (flagged(*o)) flagObject(tx, *plan, *o, now);
  }
}

void sloFlagPass(Store& store, const Time& now, const std::function<void()>& afterLooks) {
  std::vector<std::string> open;
  std::shared_ptr<const SLOPlan> plan;
  store.Read([&](const Tx& tx) {
    plan = SLOPlan::current(tx);
    eachFlaggedClass([&](const std::string& cls) {
      for (const Obj* o : tx.WithKey(cls, kOpenWorkItems, kOpen)) open.push_back(o->ID);
    });
  });
  // Which objectives select each item is decided in short reads, its deadlines are walked
  // in the calendars outside the lock. Whatever changes meanwhile is decided again in the
  // write below, so a stale look costs a check, never a wrong flag.
  struct Looked {
    const std::string* id;
    SLOPlan::Pick pick;
    Obj flags;  // its class, "sloflag:…" properties and deadline as the read found them
  };
  std::vector<Looked> looked;
  SlicedReads(store).each(open.size(), [&](const Tx& tx, size_t i) {
    const Obj* o = tx.Get(open[i]);
    if (!o || !flagged(*o)) return;
    Looked& l = looked.emplace_back(Looked{&open[i], plan->pick(tx, *o, now), {}});
    l.flags.Class = o->Class;
    for (const auto& [k, v] : o->P) {
      if (k.view().starts_with("sloflag:") || k.view() == "targetResolutionTime") {
        l.flags.P.emplace(k, v);
      }
    }
  });
  std::vector<const std::string*> due;
  for (const Looked& l : looked) {
    const std::vector<SLOInst> ins = plan->instances(l.pick, now);
    if (targetMoved(l.flags, ins) || std::any_of(ins.begin(), ins.end(), [&](const SLOInst& in) {
          return !announced(l.flags, in);
        })) {
      due.push_back(l.id);
    }
  }
  if (afterLooks) afterLooks();
  std::shared_ptr<const SLOPlan> current;
  writeInSlices(
      store, due.size(), [&](Tx& tx) { current = SLOPlan::current(tx); },
      [&](Tx& tx, size_t i) {
        const Obj* o = tx.Get(*due[i]);
        if (o && flagged(*o)) flagObject(tx, *current, *o, now);
      });
}

}  // namespace pelkar
