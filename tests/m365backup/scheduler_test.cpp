#include <gtest/gtest.h>

#include <atomic>

#include "m365backup/service/process.h"
#include "mb_service_fixture.h"
#include "support/eventually.h"
#include "support/fault_fs.h"
#include "support/scoped_tz.h"

namespace pelkar {
namespace {

using testing::Gate;
using testing::localAt;
using testing::ServiceFixture;

// A policy that only the window slots and the named times can start.
mbPolicy quietPolicy() {
  mbPolicy p = mbDefaultPolicy();
  p.Enabled = true;
  p.Config = false;
  p.OneDrive = p.SharePoint = p.Teams = false;
  p.TestRestoreDay = 0;
  p.VerifyWeekday = -1;
  return p;
}

struct Counting {
  std::atomic<int> runs{0};
  mbWorkload workload() {
    return [this](mbJob&, const CancelCtx&) { ++runs; };
  }
};

// Ticks every 30 s from `from` up to and including `to`, waiting for the jobs each starts.
void tickFrom(ServiceFixture& f, Time from, const Time& to) {
  for (Time t = from; t <= to; t = t.add(std::chrono::seconds(30))) {
    f.setNow(t);
    f.svc->schedTick(t);
    f.svc->waitJobs();
  }
}

TEST(MbScheduler, MaintenanceStartsOnceADayAlsoAcrossARestart) {
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  Counting maint;
  f.svc->reg.workloads["maintenance"] = maint.workload();
  f.addCustomer("4711", quietPolicy());
  tickFrom(f, localAt(2026, 3, 2, 4, 59, 45), localAt(2026, 3, 2, 5, 5, 0));
  EXPECT_EQ(maint.runs, 1);
  EXPECT_EQ(f.svc->loadTenant("4711").Sched.at("maintenance"), "2026-03-02 maintenance");
  const Json rec = f.svc->readEncJson("4711", "laeufe.enc").back();
  EXPECT_EQ(rec["actor"], "Zeitplan");
  EXPECT_EQ(rec["trigger"], "zeitplan");

  f.reopen();
  f.svc->reg.workloads["maintenance"] = maint.workload();
  tickFrom(f, localAt(2026, 3, 2, 5, 10, 0), localAt(2026, 3, 2, 5, 12, 0));
  EXPECT_EQ(maint.runs, 1);
  // The next day it is due again.
  tickFrom(f, localAt(2026, 3, 3, 5, 0, 10), localAt(2026, 3, 3, 5, 0, 10));
  EXPECT_EQ(maint.runs, 2);
}

// A mark that did not reach "kunde.enc" would be forgotten by a restart: the slot starts
// nothing and stays due, in memory as on disk, until a write succeeds.
TEST(MbScheduler, AnUnwrittenMarkStartsNothingAndTheNextTickTriesAgain) {
  testing::ScopedTZ tz("Europe/Berlin");
  testing::FaultFS fs;
  ServiceFixture f(&fs);
  Counting maint;
  f.svc->reg.workloads["maintenance"] = maint.workload();
  f.addCustomer("4711", quietPolicy());
  fs.failAt(1);
  tickFrom(f, localAt(2026, 3, 2, 5, 0, 0), localAt(2026, 3, 2, 5, 0, 0));
  EXPECT_EQ(maint.runs, 0);
  EXPECT_EQ(f.svc->tenant("4711")->Sched.count("maintenance"), 0u);
  EXPECT_EQ(f.svc->loadTenant("4711").Sched.count("maintenance"), 0u);
  fs.failAt(0);
  tickFrom(f, localAt(2026, 3, 2, 5, 0, 30), localAt(2026, 3, 2, 5, 1, 30));
  EXPECT_EQ(maint.runs, 1);
  EXPECT_EQ(f.svc->loadTenant("4711").Sched.at("maintenance"), "2026-03-02 maintenance");
}

TEST(MbScheduler, ARunningJobDelaysAWindowSlotUntilItEnds) {
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  Counting maint;
  f.svc->reg.workloads["maintenance"] = maint.workload();
  f.addCustomer("4711", quietPolicy());
  // The held job must not need the Graph client, or it fails at once and frees the slot.
  f.svc->reg.graphKinds.clear();
  Gate gate;
  f.setNow(localAt(2026, 3, 2, 4, 50, 0));
  f.svc->startJob("4711", "files", Json::object(), gate.workload());
  for (Time t = localAt(2026, 3, 2, 5, 0, 0); t <= localAt(2026, 3, 2, 5, 20, 0);
       t = t.add(std::chrono::seconds(30))) {
    f.setNow(t);
    f.svc->schedTick(t);
  }
  EXPECT_EQ(maint.runs, 0);
  EXPECT_EQ(f.svc->tenant("4711")->Sched.count("maintenance"), 0u);
  gate.open();
  f.svc->waitJobs();
  tickFrom(f, localAt(2026, 3, 2, 5, 20, 15), localAt(2026, 3, 2, 5, 21, 15));
  EXPECT_EQ(maint.runs, 1);
}

TEST(MbScheduler, TimeSlotsMatchTheirMinuteOnceAlsoWhenTheHourRepeats) {
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  Counting config;
  f.svc->reg.workloads["config"] = config.workload();
  // The Graph client is not part of this test: the kind needs none here.
  f.svc->reg.graphKinds.clear();
  mbPolicy p = quietPolicy();
  p.Config = true;
  p.ConfigTimes = {"02:30", "9:00"};
  f.addCustomer("4711", p);
  // 25 October 2026: 02:30 comes at 00:30 UTC (summer time) and again at 01:30 UTC.
  const Time first = *parseRFC3339("2026-10-25T00:29:50Z");
  tickFrom(f, first, first.add(std::chrono::minutes(2)));
  EXPECT_EQ(config.runs, 1);
  const Time again = *parseRFC3339("2026-10-25T01:29:50Z");
  tickFrom(f, again, again.add(std::chrono::minutes(2)));
  EXPECT_EQ(config.runs, 1);
  EXPECT_EQ(f.svc->tenant("4711")->Sched.at("config 02:30"), "2026-10-25 config 02:30");
  tickFrom(f, localAt(2026, 10, 25, 8, 59, 50), localAt(2026, 10, 25, 9, 1, 0));
  EXPECT_EQ(config.runs, 1);
}

TEST(MbScheduler, ACustomerWithTheScheduleOffGetsNoJob) {
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  Counting any;
  for (const char* kind : {"maintenance", "config", "files", "verify", "testrestore"}) {
    f.svc->reg.workloads[kind] = any.workload();
  }
  f.svc->reg.graphKinds.clear();
  int hooks = 0;
  f.svc->reg.schedHooks.push_back(
      [&hooks](mbService&, const mbTenant&, const Time&, const mbSlotCheck&) { ++hooks; });
  mbPolicy p = mbDefaultPolicy();  // every slot on, but not enabled
  p.ConfigTimes = {"05:00"};
  f.addCustomer("4711", p);
  tickFrom(f, localAt(2026, 3, 1, 5, 0, 0), localAt(2026, 3, 1, 5, 1, 0));
  EXPECT_EQ(any.runs, 0);
  EXPECT_EQ(hooks, 0);

  // Enabled, the same Sunday the 1st: config first, then each window slot at a later tick.
  f.svc->updateTenant("4711", [](mbTenant& t) {
    t.Policy.Enabled = true;
    return true;
  });
  tickFrom(f, localAt(2026, 3, 1, 5, 0, 0), localAt(2026, 3, 1, 5, 0, 30));
  EXPECT_EQ(any.runs, 2);  // config 05:00, then maintenance
  tickFrom(f, localAt(2026, 3, 1, 6, 0, 0), localAt(2026, 3, 1, 8, 0, 0));
  EXPECT_EQ(any.runs, 4);  // testrestore on the 1st, verify on Sunday
  EXPECT_GT(hooks, 0);
}

TEST(MbScheduler, TheLoopTicksWithTheServiceClockUntilTheContextEnds) {
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  Counting maint;
  f.svc->reg.workloads["maintenance"] = maint.workload();
  f.addCustomer("4711", quietPolicy());
  f.setNow(localAt(2026, 3, 2, 5, 1, 0));
  f.svc->schedEvery = std::chrono::milliseconds(5);
  std::stop_source stop;
  std::thread loop([&] { f.svc->scheduler(CancelCtx(stop.get_token())); });
  EXPECT_TRUE(testing::eventually([&] { return maint.runs > 0; }));
  stop.request_stop();
  loop.join();
  f.svc->waitJobs();
  EXPECT_EQ(maint.runs, 1);
}

}  // namespace
}  // namespace pelkar
