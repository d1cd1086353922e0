#include "model/jobs.h"

#include <algorithm>

#include "base/error.h"
#include "model/classes.h"
#include "model/events.h"
#include "model/history.h"
#include "model/slo.h"
#include "model/status.h"
#include "store/store.h"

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

}  // namespace

void autoCloseJob(Tx& tx, const Time& now) {
  const int64_t days = tx.SettingInt("incidentCloseDays", 7);
  if (days <= 0) return;
  for (const Obj* inc : tx.Live("Incident")) {
    if (inc->S("status") != "Resolved") continue;
    const Time resolved = inc->T("resolvedDate");
    if (resolved.isZero() || !moreThanDays(resolved, now, days)) continue;
    try {
      setStatus(tx, *inc, "Closed", systemActor);
    } catch (const Error&) {
    }
  }
}

void sloFlagJob(Tx& tx, const Time& now) {
  for (const Obj* o : tx.All()) {
    if (o->Deleted || isActivity(o->Class) || !isWorkItem(o->Class)) continue;
    if (isFinishedStatus(o->S("status"))) continue;
    for (const SLOInst& in : sloInstances(tx, *o, now)) {
      if (in.Status != "warning" && in.Status != "breached") continue;
      const std::string key = "sloflag:" + in.SLO;
      if (o->S(key) == in.Status) continue;
      Obj* m = tx.Mut(o);
      m->P[key] = in.Status;
      addLog(tx, *m, systemActor, "system",
             (in.Status == "breached" ? "Service Level verletzt: " : "Service Level-Warnung: ") +
                 in.Name,
             true, 0);
      announce(tx, *m, "updated", {Change{"slo", Json(), in.Status}});
    }
  }
}

}  // namespace pelkar
