// The job runner and the job loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/periodic.h"

#include "server_support.h"

namespace pelkar::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Adds a resolved incident whose "resolvedDate" lies `age` before `now`.
std::string resolvedIncident(Tx& tx, const Time& now, std::chrono::seconds age) {
  Obj o;
  o.Class = "Incident";
  o.P["title"] = "Drucker";
  o.P["status"] = "Resolved";
  o.SetT("resolvedDate", now.add(-age));
  return tx.Add(std::move(o))->ID;
}

TEST(JobRunner, ClosesResolvedIncidentsAfterTheConfiguredDays) {
  struct Case {
    Json setting;  // null: not set
    std::chrono::seconds age;
    bool closed;
  };
  const Case cases[] = {
      {nullptr, hours(7 * 24), false},  // exactly the 7 days: not yet
      {nullptr, hours(7 * 24) + seconds(1), true},
      {0, hours(100 * 24), false},  // 0 switches it off
      {-3, hours(100 * 24), false},
      {2.9, hours(2 * 24) + seconds(1), true},  // counts as 2
      {"zwei", hours(3 * 24), false},           // text counts as absent: 7
  };
  for (const Case& c : cases) {
    ServerTestDir dir;
    std::unique_ptr<App> app = dir.app();
    const Time now = Time::now().truncateToSeconds();
    std::string id;
    app->store().Write([&](Tx& tx) {
      if (!c.setting.is_null()) tx.Settings()["incidentCloseDays"] = c.setting;
      id = resolvedIncident(tx, now, c.age);
    });
    app->runJobs(now);
    std::string status = app->store().Read([&](const Tx& tx) { return tx.Get(id)->S("status"); });
    EXPECT_EQ(status, c.closed ? "Closed" : "Resolved")
        << c.setting.dump() << " age " << c.age.count();
  }
}

TEST(JobLoop, SavesAChangeWithoutAnyRequestAskingForIt) {
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  std::jthread loop([&](std::stop_token stop) {
    app->backgroundJobs(stop, hours(1), std::chrono::milliseconds(50));
  });
  std::string id = app->store().Write([](Tx& tx) {
    Obj o;
    o.Class = "Organisation";
    o.P["displayName"] = "Bäckerei Korn";
    return tx.Add(std::move(o))->ID;
  });
  bool onDisk = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !onDisk && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    onDisk = OpenStore(dir.data())->Read([&](const Tx& tx) { return tx.Get(id) != nullptr; });
  }
  EXPECT_TRUE(onDisk);
}

// The pass runs every module's jobs by rank, then in list order, each in a write of its own
// or, one that takes its own transactions, outside every one; a job that throws halfway leaves
// nothing behind, and the jobs after it still run.
TEST(JobRunner, RunsTheModulesJobsInOrderEachOnItsOwn) {
  std::vector<std::string> ran;
  auto mark = [&](std::string name) {
    return [&ran, name](App&, Tx& tx, const Time&) {
      ran.push_back(name);
      tx.Settings()[name] = true;
    };
  };
  Module early, late;
  early.jobs = {{"a", mark("a"), 1},
                {"kaputt",
                 [&](App& app, Tx& tx, const Time& now) {
                   mark("kaputt")(app, tx, now);
                   Obj o;
                   o.Class = "Organisation";
                   tx.Add(std::move(o));
                   throw Error("halb fertig");
                 }},
                {"b", mark("b")}};
  late.jobs = {{"c", mark("c")},
               {"allein", nullptr, 0,
                [&](App& app, Store& store, const Time& now) {
                  store.Read([&](const Tx& tx) {
                    // The jobs before it are written.
                    EXPECT_TRUE(tx.D().Settings.contains("c"));
                  });
                  store.Write([&](Tx& tx) { mark("allein")(app, tx, now); });
                  throw Error("danach");
                }},
               {"d", mark("d")}};
  const Module* modules[] = {&early, &late};
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app(modules);
  app->runJobs(Time::now());
  EXPECT_EQ(ran, (std::vector<std::string>{"kaputt", "b", "c", "allein", "d", "a"}));
  app->store().Read([](const Tx& tx) {
    for (const char* name : {"a", "b", "c", "allein", "d"}) {
      EXPECT_TRUE(tx.D().Settings.contains(name)) << name;
    }
    EXPECT_FALSE(tx.D().Settings.contains("kaputt"));
    EXPECT_TRUE(tx.Live("Organisation").empty());
  });
}

TEST(Periodic, FirstPassAfterTheDelayThenEveryPeriodUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first{};
  std::jthread loop([&](std::stop_token stop) {
    runPeriodically(stop, std::chrono::milliseconds(30), std::chrono::milliseconds(5), [&] {
      std::lock_guard lock(mu);
      if (passes++ == 0) first = std::chrono::steady_clock::now() - start;
      cv.notify_all();
    });
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return passes >= 3; }));
  EXPECT_GE(first, std::chrono::milliseconds(30));
  lock.unlock();
  loop.request_stop();
  loop.join();  // a stop ends the wait between passes at once
}

}  // namespace
}  // namespace pelkar::testing
