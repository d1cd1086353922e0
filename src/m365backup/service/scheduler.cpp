// The scheduler: every 30 s it reads the clock once and starts the slots that are due for each
// enabled customer, at most once per local day each. Its memory is the slot marks in the
// customer records, so a restart does not start a slot a second time.

#include <fmt/format.h>

#include "base/local_time.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

struct SchedClock {
  std::string hhmm;  // "HH:MM", local
  std::string day;   // "YYYY-MM-DD", local
  unsigned mday = 0;
  unsigned wday = 0;  // 0 Sunday .. 6 Saturday
};

SchedClock schedClock(const Time& now) {
  const date::local_seconds lt = toLocal(now);
  const date::local_days ld = date::floor<date::days>(lt);
  const date::year_month_day ymd(ld);
  const date::hh_mm_ss hms(lt - ld);
  SchedClock c;
  c.hhmm = fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
  c.day =
      fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  c.mday = unsigned(ymd.day());
  c.wday = date::weekday(ld).c_encoding();
  return c;
}

}  // namespace

void mbService::scheduler(const CancelCtx& ctx) {
  while (ctx.sleepFor(schedEvery)) schedTick(clock());
}

bool mbService::slotCheck(const std::string& customer, const std::string& day,
                          const std::string& slot) {
  const std::string mark = day + " " + slot;
  try {
    return updateTenant(customer, [&](mbTenant& t) {
      if (auto it = t.Sched.find(slot); it != t.Sched.end() && it->second == mark) return false;
      // Asked again at the next tick while the slot's condition holds.
      if (running.count(customer)) return false;
      t.Sched[slot] = mark;
      return true;
    });
  } catch (const std::exception&) {
    // Unwritten, the mark would not survive a restart: the slot is asked again.
    return false;
  }
}

void mbService::schedTick(const Time& now) {
  const SchedClock c = schedClock(now);
  std::vector<std::shared_ptr<const mbTenant>> list;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, t] : tenants) list.push_back(t);
  }
  const Json opts = {{"actor", "Zeitplan"}, {"trigger", "zeitplan"}};
  for (const std::shared_ptr<const mbTenant>& t : list) {
    statsIfMissing(*t);
    const mbPolicy& p = t->Policy;
    if (!p.Enabled) continue;
    const std::string& id = t->CustomerID;
    auto slot = [&](const std::string& name) { return slotCheck(id, c.day, name); };
    auto start = [&](const std::string& name, const std::string& kind) {
      auto w = reg.workloads.find(kind);
      // A kind this service lacks has nothing to start; its slot stays unmarked.
      if (w == reg.workloads.end()) return;
      if (!slot(name)) return;
      try {
        startJob(id, kind, opts, w->second);
      } catch (const std::exception&) {
      }
    };
    for (const mbWorkloadKind& w : reg.kinds) {
      if (!w.times || !w.enabled(p)) continue;
      for (const std::string& at : w.times(p)) {
        if (at == c.hhmm) start(w.job + " " + at, w.job);
      }
    }
    if (c.hhmm >= "05:00" && c.hhmm < "05:30") start("maintenance", "maintenance");
    if (p.TestRestoreDay > 0 && int64_t(c.mday) == p.TestRestoreDay && c.hhmm >= "06:00" &&
        c.hhmm < "08:00") {
      start("testrestore", "testrestore");
    }
    if (p.VerifyWeekday >= 0 && int64_t(c.wday) == p.VerifyWeekday && c.hhmm >= "08:00" &&
        c.hhmm < "10:00") {
      start("verify", "verify");
    }
    const mbSlotCheck check = slot;
    for (const mbSchedHook& hook : reg.schedHooks) {
      try {
        hook(*this, *t, now, check);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace pelkar
