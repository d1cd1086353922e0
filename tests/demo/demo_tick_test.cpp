// The recurring parts of demo mode in this process: the simulated agent reports, the
// provider's side with its markers, licence prices and device dates, the business days of
// the appointments, and the demo's own loop in a started server with a short period.
#include <gtest/gtest.h>

#include <date/date.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/module.h"
#include "auth/vault.h"
#include "compliance/module.h"
#include "demo/module.h"
#include "demo/msp_tick.h"
#include "demo/seed_demo.h"
#include "demo/simulate.h"
#include "identity/module.h"
#include "seed/module.h"
#include "seed/seed.h"
#include "server/server_support.h"
#include "store/data_dir.h"

namespace pelkar::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

Modules demoModules() {
  static const Module* const kModules[] = {&modelModule(),      &serverModule(), &identityModule(),
                                           &complianceModule(), &seedModule(),   &agentModule(),
                                           &demoModule()};
  return kModules;
}

// A demo store as a start leaves it: the defaults, the demo data and the first tick.
class DemoTick : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DEMO_PASSWORD", "Test-Demo-Wort-42", 1);
    app_ = dir_.app(demoModules());
    app_->demo = true;
    seedDefaults(*app_);
    seedDemo(*app_);
    mspDemoTick(*app_);
    unsetenv("DEMO_PASSWORD");
  }

  size_t samples(const Tx& tx, const std::string& id) const {
    auto it = tx.D().Perf.find(id);
    return it == tx.D().Perf.end() ? 0 : it->second.size();
  }

  // Whether anything was written since the last save: the data file changes on a flush only
  // then.
  bool flushWrites() {
    const auto file = std::filesystem::path(dir_.dataDir()) / std::string(DataDir::kDb);
    const auto before = std::filesystem::last_write_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app_->store().FlushIfDirty();
    return std::filesystem::last_write_time(file) != before;
  }

  ServerTestDir dir_;
  std::unique_ptr<App> app_;
};

TEST_F(DemoTick, APassReportsEverySimulatedComputerThroughTheIngestAndKeepsItsDrives) {
  std::map<std::string, size_t> before;
  std::map<std::string, Json> drives;
  std::vector<std::string> simulated;
  app_->store().Write([&](Tx& tx) {
    for (const Obj* pc : tx.Live("WindowsComputer")) {
      before[pc->ID] = samples(tx, pc->ID);
      if (pc->B("demoSim")) simulated.push_back(pc->ID);
      drives[pc->ID] = pc->P.at("inv")["disks"];
    }
    // A simulated computer without any sample is not reported.
    tx.Perf().erase("comp.brandt-buero");
  });
  ASSERT_EQ(simulated.size(), 7u);
  const Time start = Time::now().utc();
  int draws = 0;
  const auto draw = [&] { return (draws++ % 3) / 3.0; };
  const AgentMonitoring& mon = agentState(*app_).monitoring;
  for (int pass = 1; pass <= 3; ++pass) {
    // A minute apart, as the loop runs them.
    const Time at = start.add(seconds(61 * pass));
    app_->store().Write([&](Tx& tx) { simulateTx(mon, tx, at, draw); });
    app_->store().Read([&](const Tx& tx) {
      for (const std::string& id : simulated) {
        const Obj* pc = tx.Get(id);
        if (id == "comp.brandt-buero") {
          EXPECT_EQ(samples(tx, id), 0u);
          EXPECT_LT(pc->T("lastHeartbeat").sec, start.sec + 61);
          continue;
        }
        EXPECT_EQ(samples(tx, id), before[id] + size_t(pass)) << id;
        EXPECT_EQ(pc->T("lastHeartbeat").sec, at.sec) << id;
        EXPECT_EQ(pc->S("onlineState"), "online") << id;
      }
    });
  }
  EXPECT_EQ(draws, 2 * 6 * 3);
  app_->store().Read([&](const Tx& tx) {
    for (const std::string& id : simulated) {
      if (id == "comp.brandt-buero") continue;
      const Json& now = tx.Get(id)->P.at("inv")["disks"];
      ASSERT_EQ(now.size(), drives[id].size()) << id;
      for (size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i]["total"].get<double>(), drives[id][i]["total"].get<double>()) << id;
        EXPECT_EQ(now[i]["free"].get<double>(), drives[id][i]["free"].get<double>()) << id;
      }
      // The newest sample's drive value is the inventory's, percent free.
      const PerfSample& last = tx.D().Perf.find(id)->second.back();
      const double pct = drives[id][0]["pct"].get<double>();
      EXPECT_DOUBLE_EQ(
          last.metric("disk:" + drives[id][0]["mount"].get<std::string>()).value_or(-1),
          round1(100 - pct))
          << id;
    }
    EXPECT_EQ(tx.Get("comp.lorenz-empf")->S("onlineState"), "offline");
    EXPECT_EQ(samples(tx, "comp.lorenz-empf"), before["comp.lorenz-empf"]);
    EXPECT_EQ(tx.Get("comp.lorenz-nb-neu")->S("agentState"), "pending");
    EXPECT_EQ(samples(tx, "comp.lorenz-nb-neu"), 0u);
  });
}

TEST(DemoSimulation, TheLoadStepStaysInItsBoundsAndNumbersOfEveryKindCount) {
  for (double r : {0.0, 0.25, 0.5, 0.75, 0.999999}) {
    const SimLoad top = simStep(99.5, 50, r, r);
    EXPECT_GE(top.cpu, 96.5) << r;
    EXPECT_LE(top.cpu, 100) << r;
    EXPECT_GE(simStep(50, 5.2, r, r).mem, 5) << r;
    EXPECT_GE(simStep(0, 99, r, r).cpu, 1) << r;
    EXPECT_LE(simStep(50, 99, r, r).mem, 99) << r;
  }
  EXPECT_DOUBLE_EQ(simStep(40, 60, 0.5, 0.5).cpu, 40);
  EXPECT_DOUBLE_EQ(simStep(40, 60, 0, 1).mem, 61);

  const struct {
    Json v;
    double want;
  } cases[] = {{Json(549755813888u), 549755813888.0},
               {Json(int64_t(-3)), -3},
               {Json(12.5), 12.5},
               {Json("12"), 0},
               {Json(), 0},
               {Json(true), 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(toF(c.v), c.want) << c.v.dump();

  // The report repeats the inventory; no services list means none in the report, an empty
  // one an empty list.
  Obj pc;
  pc.P["displayName"] = "PC-1";
  pc.P["os"] = 7;
  pc.P["inv"] =
      Json{{"disks", Json::array({{{"mount", "C:"}, {"total", 1000u}, {"free", 250.0}, {"pct", 75}},
                                  "kein Laufwerk"})}};
  reportReq rep = simReport(pc, 10, 20);
  EXPECT_EQ(rep.hostname, "PC-1");
  EXPECT_EQ(rep.os, "");
  EXPECT_EQ(rep.version, "2.3.0");
  ASSERT_EQ(rep.disks.size(), 2u);
  EXPECT_EQ(rep.disks[0].total, 1000u);
  EXPECT_EQ(rep.disks[0].free, 250u);
  EXPECT_DOUBLE_EQ(rep.disks[0].pct, 75);
  EXPECT_EQ(rep.disks[1].mount, "");
  EXPECT_FALSE(rep.services.has_value());
  pc.P["inv"]["services"] = Json::array();
  rep = simReport(pc, 10, 20);
  ASSERT_TRUE(rep.services.has_value());
  EXPECT_TRUE(rep.services->empty());
}

TEST_F(DemoTick, TheProviderSideIsMadeOnceAndAnIdleTickWritesNothing) {
  const std::string key = vaultKey(*app_);
  ASSERT_EQ(key.size(), 32u);
  app_->store().Read([&](const Tx& tx) {
    EXPECT_FALSE(mspDemoDue(tx));
    const auto creds = tx.Live("Credential");
    ASSERT_EQ(creds.size(), 5u);
    for (const Obj* c : creds) {
      EXPECT_TRUE(c->B("hasSecret")) << c->S("displayName");
      EXPECT_FALSE(vaultOpen(key, c->ID, tx.D().Secrets.at(vaultEntryKey(c->ID))).empty());
    }
    const auto plans = tx.Live("MaintenancePlan");
    EXPECT_EQ(plans.size(), 11u);
    const Time made = tx.SettingStr(kMspDemoBase, "").empty()
                          ? Time{}
                          : *parseRFC3339(tx.SettingStr(kMspDemoBase, ""));
    for (const Obj* p : plans) {
      EXPECT_EQ(p->R1("org"), "org.kanzlei");
      // The accounts review is due an hour before the tick, the others later.
      if (p->S("templateKey") == "mt-accounts") {
        EXPECT_EQ(p->T("nextDue"), made.add(-hours(1)));
      } else {
        EXPECT_GT(p->T("nextDue"), made) << p->S("templateKey");
      }
    }
    const Obj* law = tx.Get("org.kanzlei");
    EXPECT_EQ(law->S("contractType"), "flat");
    EXPECT_EQ(law->I("monthlyFee"), 1490);
    EXPECT_EQ(tx.Get("org.praxis")->P.count("monthlyFee"), 0u);
    // Supplier contracts end 4, 9, 14 and 19 months and three days from now. Counted forward
    // from now, as they were made: months back from the end miss a day or two near a month's
    // end (the 30th of December and 14 months is the 1st of March).
    int64_t i = 0;
    for (const Obj* c : tx.Live("ProviderContract")) {
      const Time want = addMonths(Time::now(), 5 * i + 4).add(hours(72));
      EXPECT_LT(std::abs(c->T("contractEnd").sec - want.sec), 120) << c->S("displayName");
      ++i;
    }
    EXPECT_EQ(i, 4);
  });
  app_->store().FlushIfDirty();
  mspDemoTick(*app_);
  EXPECT_FALSE(flushWrites());
  app_->store().Read([&](const Tx& tx) { EXPECT_EQ(tx.Live("Credential").size(), 5u); });

  // A removed marker runs its section once more: a closed incident without answer is now
  // the first to get one.
  std::string closed;
  app_->store().Write([&](Tx& tx) {
    tx.Settings().erase(kMspDemoCsat);
    for (const Obj* i : tx.Live("Incident")) {
      if (i->S("status") != "Closed" && closed.empty()) closed = i->ID;
    }
    Obj* o = tx.Mut(closed);
    o->P["status"] = "Closed";
    o->SetT("closedDate", tx.now());
  });
  mspDemoTick(*app_);
  app_->store().Read([&](const Tx& tx) {
    EXPECT_FALSE(tx.SettingStr(kMspDemoCsat, "").empty());
    EXPECT_EQ(tx.Get(closed)->I("csatScore"), 5);
    EXPECT_EQ(tx.Get(closed)->S("csatComment"), "Schnell und freundlich, danke!");
    EXPECT_EQ(tx.Get(closed)->T("csatSent"), tx.Get(closed)->T("closedDate"));
  });

  // Without a vault key the credentials are made without secret.
  app_->store().Write([&](Tx& tx) {
    tx.Settings().erase(kMspDemoBase);
    mspDemoTickTx(tx, "", Time::now());
  });
  app_->store().Read([&](const Tx& tx) {
    EXPECT_EQ(tx.Live("Credential").size(), 10u);
    size_t sealed = 0;
    for (const Obj* c : tx.Live("Credential")) {
      sealed += c->B("hasSecret");
      EXPECT_EQ(c->B("hasSecret"), tx.D().Secrets.contains(vaultEntryKey(c->ID)));
    }
    EXPECT_EQ(sealed, 5u);
  });
}

// Licences and devices that a sync brings in, on a store whose once-only sections have run.
TEST(DemoProviderSide, LicencesArePricedAndSyncedDevicesDatedOnce) {
  ServerTestDir dir;
  auto store = OpenStore(dir.data());
  const Time now = Time::now().utc();
  auto add = [](Tx& tx, const char* cls, Props p, std::string org) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    if (!org.empty()) o.Rel["org"] = {std::move(org)};
    return tx.Add(std::move(o))->ID;
  };
  struct Lic {
    const char* org;
    const char* sku;
    int assigned;
    const char* price;  // null: none
    int64_t billed;
  };
  const Lic lics[] = {{"org.baeckerei", "SPB", 5, "22,00", 4},
                      {"org.baeckerei", "SPB", 0, "22,00", 0},
                      {"org.kanzlei", "SPB", 5, "22,00", 5},
                      {"org.kanzlei", "EXCHANGESTANDARD", 2, "4,20", 2},
                      {"org.praxis", "O365_BUSINESS_PREMIUM", 3, nullptr, 0},
                      {"org.kanzlei", "UNBEKANNT", 3, nullptr, 0}};
  std::vector<std::string> licIds;
  std::string synced, plain, unnamed, phone;
  store->Write([&](Tx& tx) {
    for (std::string_view m : {kMspDemoBase, kMspDemoSched, kMspDemoCsat}) {
      tx.Settings()[m] = "2026-01-01T00:00:00Z";
    }
    EXPECT_FALSE(mspDemoDue(tx));
    for (const Lic& l : lics) {
      licIds.push_back(add(tx, "License", {{"skuPart", l.sku}, {"assigned", l.assigned}}, l.org));
    }
    add(tx, "License", {{"assigned", 2}}, "org.kanzlei");  // no SKU: never looked at
    synced = add(tx, "WindowsComputer", {{"displayName", "BRANDT-NB-07"}, {"intuneId", "x1"}}, "");
    plain = add(tx, "WindowsComputer", {{"displayName", "BRANDT-NB-08"}}, "");
    unnamed = add(tx, "WindowsComputer", {{"displayName", ""}, {"intuneId", "x2"}}, "");
    phone = add(tx, "MobileDevice", {{"displayName", "iPhone"}, {"intuneId", "x3"}}, "");
    EXPECT_TRUE(mspDemoDue(tx));
    mspDemoTickTx(tx, "", now);
  });
  store->Read([&](const Tx& tx) {
    EXPECT_FALSE(mspDemoDue(tx));
    for (size_t i = 0; i < std::size(lics); ++i) {
      const Obj* l = tx.Get(licIds[i]);
      EXPECT_TRUE(l->B("demoPriced")) << i;
      EXPECT_EQ(l->S("salePrice"), lics[i].price ? lics[i].price : "") << i;
      EXPECT_EQ(l->P.contains("billedQty"), lics[i].price != nullptr) << i;
      EXPECT_EQ(l->I("billedQty"), lics[i].billed) << i;
    }
    for (const std::string& id : {synced, unnamed, phone}) {
      const Obj* d = tx.Get(id);
      const Time bought = d->T("purchaseDate");
      EXPECT_EQ(d->T("warrantyEnd"), addMonths(bought, 36)) << id;
      EXPECT_LE(bought, addMonths(now, -6)) << id;
      EXPECT_GE(bought, addMonths(now, -48)) << id;
    }
    EXPECT_FALSE(tx.Get(plain)->P.contains("purchaseDate"));
  });
  // A device that already has its dates keeps them.
  std::string before;
  store->Write([&](Tx& tx) {
    before = tx.Get(synced)->S("purchaseDate");
    mspDemoTickTx(tx, "", now.add(hours(24 * 40)));
  });
  store->Read([&](const Tx& tx) { EXPECT_EQ(tx.Get(synced)->S("purchaseDate"), before); });
}

TEST(DemoProviderSide, BusinessDaysSkipTheWeekend) {
  using namespace date;
  const local_days wed{2026_y / December / 16}, fri{2026_y / December / 18},
      sat{2026_y / December / 19};
  const struct {
    local_days from;
    int offset;
    local_days want;
  } cases[] = {
      {wed, 1, local_days{2026_y / December / 17}},
      {wed, 3, local_days{2026_y / December / 21}},
      {wed, 0, wed},
      {wed, -1, local_days{2026_y / December / 14}},
      {fri, -1, wed},
      {fri, 1, local_days{2026_y / December / 21}},
      {sat, 0, local_days{2026_y / December / 21}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(demoBusinessDay(c.from, c.offset), c.want)
        << year_month_day{c.from} << " " << c.offset;
  }
}

// The demo's own loop in a started server: with a short period the computers report again
// and again, the first time one period after the start.
TEST(DemoLoop, AStartedDemoServerReportsForItsComputersEveryPeriod) {
  setenv("DEMO_PASSWORD", "Test-Demo-Wort-42", 1);
  ServerTestDir dir;
  ServerConfig c;
  c.listen = "127.0.0.1:0";
  c.dataDir = dir.dataDir();
  c.keys = dir.data().keys();
  c.demo = true;
  c.demoEvery = std::chrono::milliseconds(300);
  std::unique_ptr<App> app = startServer(std::stop_token(), c, demoModules());
  unsetenv("DEMO_PASSWORD");
  const Time seeded = app->store().Read(
      [](const Tx& tx) { return tx.Get("comp.brandt-srv01")->T("lastHeartbeat"); });
  ASSERT_FALSE(seeded.isZero());
  bool reported = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       !reported && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reported = app->store().Read([&](const Tx& tx) {
      return tx.Get("comp.brandt-srv01")->T("lastHeartbeat").sec >= seeded.sec + 2 &&
             tx.Get("comp.hartmann-srv")->T("lastSeen").sec >= seeded.sec + 2;
    });
  }
  EXPECT_TRUE(reported);
  app->store().Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("comp.lorenz-empf")->S("onlineState"), "offline");
    EXPECT_FALSE(tx.SettingStr(kMspDemoBase, "").empty());
  });
  app->requestStop();
  EXPECT_TRUE(app->waitStopped());
}

}  // namespace
}  // namespace pelkar::testing
