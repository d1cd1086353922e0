// The job runner and the job loop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  for (int i = 0; i < 100 && !onDisk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    onDisk = OpenStore(dir.data())->Read([&](const Tx& tx) { return tx.Get(id) != nullptr; });
  }
  EXPECT_TRUE(onDisk);
}

}  // namespace
}  // namespace pelkar::testing
