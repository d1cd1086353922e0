// The monitoring engine in process with explicit times: evaluation and debouncing, the
// thresholds and overrides, alerts with the incident connector, the heartbeat watch,
// maintenance and reset, and the objects an inventory makes.
#include <chrono>
#include <functional>
#include <utility>

#include "agent/health.h"
#include "agent_fixture.h"
#include "base/text.h"
#include "model/history.h"
#include "model/status.h"
#include "model/sync.h"
#include "server/monitor_engine.h"
#include "server/settings.h"

namespace pelkar::testing {
namespace {

using std::chrono::seconds;

class Health_ : public AgentTest {
 protected:
  Health_() {
    orgID = org("k");
    pc = add("WindowsComputer",
             {{"displayName", "HOST"}, {"agentState", "managed"}, {"health", "unknown"}},
             {{"org", {orgID}}});
    add("Monitor",
        {{"displayName", "Gesamte CPU-Auslastung"},
         {"target", "computer"},
         {"metric", "cpu"},
         {"operator", ">"},
         {"warn", 85},
         {"crit", 95},
         {"samples", 1},
         {"enabled", true},
         {"generateAlert", "critical"},
         {"autoResolve", true}},
        {}, "mon.cpu");
    add("Connector",
        {{"type", "om"},
         {"enabled", true},
         {"resolveAlert", true},
         {"resolveIncident", true},
         {"rules", Json::array({{{"severity", {"critical"}}, {"template", "tpl.mon"}}})}},
        {}, "con.om");
    add("Template",
        {{"displayName", "Überwachung"},
         {"targetClass", "Incident"},
         {"values", {{"classification", "cls.perf"}, {"impact", "2"}}}},
        {}, "tpl.mon");
    add("User", {{"userName", "ueberwachung"}, {"displayName", "Überwachung"}});
  }
  Health& h() { return agentState(*app).health; }

  std::string add(const std::string& cls, Props p, Rels r = {}, const std::string& id = "") {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      o.Rel = std::move(r);
      return tx.Add(std::move(o))->ID;
    });
  }
  void set(const std::string& id, const std::string& key, Json v) {
    change(id, [&](Obj& o) { o.P[key] = std::move(v); });
  }
  // One sample of these values, then the evaluation, `step` seconds after the last.
  void sample(SampleValues v, int step = 60) {
    now = now.add(seconds(step));
    app->store().Write([&](Tx& tx) {
      addSample(tx, pc, Sample{now.sec, std::move(v)});
      evaluate(h(), tx, *tx.Mut(pc), now);
    });
  }
  std::string state(const std::string& key) {
    const Obj o = stored(pc);
    auto it = o.P.find("mstate");
    if (it == o.P.end() || !it->second.contains(key)) return "";
    return it->second[key];
  }
  Json events() {
    return app->store().Read([&](const Tx& tx) {
      auto it = tx.D().States.find(pc);
      return it == tx.D().States.end() ? Json::array() : it->second;
    });
  }
  std::vector<Obj> alerts(bool openOnly = false) {
    return app->store().Read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* a : tx.Live("Alert")) {
        if (!openOnly || a->S("resolutionState") != "255") out.push_back(*a);
      }
      return out;
    });
  }
  std::vector<Obj> live(const std::string& cls) {
    return app->store().Read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* o : tx.Live(cls)) out.push_back(*o);
      return out;
    });
  }
  // The pass as the server runs it.
  void heartbeat(const std::function<void()>& afterLook = {}) {
    heartbeatPass(h(), app->store(), now, afterLook);
  }

  std::string orgID, pc;
};

TEST_F(Health_, DebouncingGivesOneEventAndOneAlert) {
  set("mon.cpu", "samples", 3);
  for (double v : {99, 99, 10, 99, 99}) sample({{"cpu", v}});
  EXPECT_EQ(state("mon.cpu|"), "healthy");
  EXPECT_TRUE(events().empty());
  sample({{"cpu", 99}});
  EXPECT_EQ(state("mon.cpu|"), "critical");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["from"], "healthy");
  EXPECT_EQ(events()[0]["context"], "cpu = 99.0 %");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(stored(pc).S("health"), "critical");
}

TEST_F(Health_, ThresholdsAndOverrides) {
  struct Case {
    std::string op;
    Json warn, crit;
    double v;
    std::string want;
  } cases[] = {
      {"<", 10, 5, 10.0, "healthy"},    {"<", 10, 5, 9.9, "warning"},
      {"<", 10, 5, 5.0, "warning"},     {"<", 10, 5, 4.9, "critical"},
      {">", 85, 0, 96, "warning"},      {">", 0, 0, 96, "healthy"},
      {">", 85.9, 95, 85.5, "warning"}, {">", 90, 95, 90.0, "warning"},
  };
  for (const Case& c : cases) {
    change("mon.cpu", [&](Obj& m) {
      m.P["operator"] = c.op;
      m.P["warn"] = c.warn;
      m.P["crit"] = c.crit;
    });
    const std::string want = app->store().Read([&](const Tx& tx) {
      return std::to_string(effective(tx, *tx.Get("mon.cpu"), *tx.Get(pc)).warn);
    });
    // The state only as the threshold rule gives it: a fresh instance each time.
    forgetInstances(h(), pc);
    set(pc, "mstate", Json::object());
    sample({{"cpu", c.v}});
    EXPECT_EQ(state("mon.cpu|"), c.want) << c.op << " " << c.warn << " " << c.v << " " << want;
  }

  // The computer override is applied after the group override.
  const std::string grp = add("Group", {{"displayName", "G"}}, {{"members", {pc}}});
  add("Override", {{"warn", 50}, {"crit", 60}}, {{"monitor", {"mon.cpu"}}, {"computer", {pc}}});
  add("Override", {{"warn", 70}, {"crit", 80}, {"enabled", "false"}},
      {{"monitor", {"mon.cpu"}}, {"group", {grp}}});
  app->store().Read([&](const Tx& tx) {
    const effMon e = effective(tx, *tx.Get("mon.cpu"), *tx.Get(pc));
    EXPECT_EQ(e.warn, 50);
    EXPECT_EQ(e.crit, 60);
    EXPECT_FALSE(e.enabled);
    EXPECT_TRUE(e.override);
  });
}

// inGroup asks the rule about one object; it must agree with the member list the console's
// group task shows, for rule and named members, deleted computers and other classes.
TEST_F(Health_, OneObjectInAGroupAsTheMemberListHasIt) {
  const std::string server = add("WindowsComputer", {{"os", "Windows Server 2022"}});
  const std::string client = add("WindowsComputer", {{"os", "Windows 11 Pro"}});
  const std::string gone = add("WindowsComputer", {{"os", "Windows Server 2019"}});
  change(gone, [](Obj& o) { o.Deleted = true; });
  const std::string user = add("User", {{"os", "Server"}});
  const Json rule = Json::array({{{"field", "os"}, {"op", "contains"}, {"value", "Server"}}});
  const std::string byRule =
      add("Group", {{"targetClass", "WindowsComputer"}, {"criteria", rule}}, {{"members", {pc}}});
  const std::string anyClass = add("Group", {{"criteria", rule}});
  const std::string named =
      add("Group", {{"targetClass", "WindowsComputer"}}, {{"members", {client, gone}}});
  const std::string emptyRule = add("Group", {{"criteria", Json::array()}});
  struct Case {
    std::string group;
    std::set<std::string> want;
  } cases[] = {
      {byRule, {pc, server}},
      {anyClass, {server, user}},
      {named, {client, gone}},
      {emptyRule, {}},
  };
  app->store().Read([&](const Tx& tx) {
    for (const Case& c : cases) {
      EXPECT_EQ(groupMembers(tx, *tx.Get(c.group)), c.want) << c.group;
      for (const std::string& id : {pc, server, client, gone, user, std::string("nope")}) {
        EXPECT_EQ(inGroup(tx, c.group, id), c.want.count(id) > 0) << c.group << " " << id;
      }
    }
    EXPECT_FALSE(inGroup(tx, "", server));
  });
}

TEST_F(Health_, AlertBecomesIncidentAndBothCloseTogether) {
  for (int i = 0; i < 5; ++i) sample({{"cpu", 96}});
  ASSERT_EQ(alerts().size(), 1u);
  const Obj alert = alerts()[0];
  EXPECT_EQ(alert.S("displayName"), "Gesamte CPU-Auslastung");
  EXPECT_EQ(alert.S("severity"), "critical");
  EXPECT_EQ(alert.S("resolutionState"), "248");
  EXPECT_EQ(alert.I("repeatCount"), 0);
  std::vector<Obj> incs = live("Incident");
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(incs[0].S("title"), "Gesamte CPU-Auslastung – HOST");
  EXPECT_EQ(incs[0].S("source"), "src.om");
  EXPECT_EQ(incs[0].S("urgency"), "1");
  EXPECT_EQ(alert.S("ticketId"), displayID(incs[0]));
  EXPECT_EQ(incs[0].R1("alert"), alert.ID);

  for (int i = 0; i < 5; ++i) sample({{"cpu", 10}});
  const Obj closed = stored(alert.ID);
  EXPECT_EQ(closed.S("resolutionState"), "255");
  int closings = 0;
  for (const Hist& e : closed.History)
    closings += e.What == "Automatisch aufgelöst (Monitor wieder fehlerfrei)";
  EXPECT_EQ(closings, 1);
  const Obj inc = stored(incs[0].ID);
  EXPECT_EQ(inc.S("status"), "Closed");
  EXPECT_EQ(inc.S("resolutionCategory"), "res.auto");
  EXPECT_EQ(inc.S("resolutionDescription"),
            "Die Warnung wurde geschlossen: Gesamte CPU-Auslastung");
  EXPECT_FALSE(inc.S("resolvedDate").empty());

  // Closing an incident by hand closes its alert, unless the connector does not say so.
  for (bool resolve : {true, false}) {
    set("con.om", "resolveAlert", resolve);
    sample({{"cpu", 10}});
    sample({{"cpu", 99}});
    const Obj open = alerts(true).at(0);
    app->store().Write([&](Tx& tx) {
      setStatus(tx, *tx.Get(open.R1("incident")), "Closed", Actor{"", "Anna"});
    });
    const Obj after = stored(open.ID);
    EXPECT_EQ(after.S("resolutionState") == "255", resolve);
    if (resolve) {
      EXPECT_EQ(std::string(after.History.back().What), "Warnung geschlossen");
      EXPECT_EQ(std::string(after.History.back().By), "Warnungs-Connector");
    } else {
      app->store().Write([&](Tx& tx) {
        closeAlert(tx, *tx.Get(open.ID), Actor{"", "Anna"}, now, false);
      });
    }
  }
}

TEST_F(Health_, VanishedDriveClosesItsAlertAndHeartbeatKeyStays) {
  add("Monitor",
      {{"displayName", "Frei"},
       {"target", "disk"},
       {"operator", "<"},
       {"warn", 15},
       {"crit", 10},
       {"enabled", true},
       {"generateAlert", "warning"}},
      {}, "mon.disk");
  set(pc, "mstate", {{"mon.heartbeat|", "healthy"}});
  sample({{"cpu", 5}, {"disk:/", 50}, {"disk:/data", 3}});
  EXPECT_EQ(state("mon.disk|/data"), "critical");
  ASSERT_EQ(alerts(true).size(), 1u);
  EXPECT_EQ(alerts(true)[0].S("displayName"), "Frei (/data)");
  sample({{"cpu", 5}, {"disk:/", 50}});
  EXPECT_TRUE(alerts(true).empty());
  EXPECT_EQ(state("mon.disk|/data"), "");
  EXPECT_EQ(state("mon.heartbeat|"), "healthy");
}

// A report that names no service at all (an agent restarted before it learnt its watch list)
// leaves a stopped service's alert open; one that names others without it closes it.
TEST_F(Health_, AReportWithoutServicesKeepsAServiceAlertOpen) {
  add("Monitor",
      {{"displayName", "Druckdienst"},
       {"target", "service"},
       {"serviceName", "cups.service"},
       {"samples", 1},
       {"enabled", true},
       {"generateAlert", "critical"},
       {"autoResolve", true}},
      {}, "mon.cups");
  auto services = [&](Json list) {
    set(pc, "inv", {{"services", std::move(list)}});
    sample({{"cpu", 5}});
  };
  const Json stopped = {{{"name", "cups.service"}, {"status", "Stopped"}}};
  services(stopped);
  EXPECT_EQ(state("mon.cups|cups.service"), "critical");
  ASSERT_EQ(alerts(true).size(), 1u);
  const std::string alert = alerts(true)[0].ID;
  for (int i = 0; i < 2; ++i) services(Json::array());
  services(stopped);
  EXPECT_EQ(state("mon.cups|cups.service"), "critical");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts(true).at(0).ID, alert);
  EXPECT_EQ(live("Incident").size(), 1u);
  services({{{"name", "ssh.service"}, {"status", "Running"}}});
  EXPECT_TRUE(alerts(true).empty());
  EXPECT_EQ(state("mon.cups|cups.service"), "");
}

TEST_F(Health_, HeartbeatWatch) {
  add("Monitor", {{"displayName", "Integritätsdienst-Heartbeatfehler"}, {"enabled", true}}, {},
      "mon.heartbeat");
  const Time last = now;
  set(pc, "lastHeartbeat", formatRFC3339(last));
  now = last.add(seconds(180));
  heartbeat();
  EXPECT_TRUE(events().empty());
  now = last.add(seconds(181));
  heartbeat();
  now = now.add(seconds(30));
  heartbeat();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["context"], "Kein Heartbeat seit " + localDateTime(last));
  EXPECT_TRUE(stored(pc).B("offline"));
  ASSERT_EQ(alerts(true).size(), 1u);
  EXPECT_EQ(alerts(true)[0].S("displayName"), "Integritätsdienst-Heartbeatfehler");

  set(pc, "lastHeartbeat", formatRFC3339(now));
  heartbeat();
  EXPECT_EQ(events().back()["context"], "Heartbeat empfangen");
  EXPECT_TRUE(alerts(true).empty());

  // Overdue when the pass looked, a heartbeat before its write: it stays online.
  now = now.add(seconds(181));
  heartbeat([&] { set(pc, "lastHeartbeat", formatRFC3339(now)); });
  EXPECT_EQ(events().back()["context"], "Heartbeat empfangen");
  EXPECT_FALSE(stored(pc).B("offline"));
  EXPECT_TRUE(alerts(true).empty());

  // The allowance reads whole numbers; 0 and text count as unset.
  struct Case {
    Json interval;
    int64_t quiet;
    bool overdue;
  } cases[] = {
      {30.9, 91, true}, {30.9, 90, false}, {"60", 181, true}, {0, 180, false}, {0, 181, true}};
  for (const Case& c : cases) {
    setting("heartbeatInterval", c.interval);
    set(pc, "mstate", Json::object());
    set(pc, "lastHeartbeat", formatRFC3339(now.add(-seconds(c.quiet))));
    heartbeat();
    EXPECT_EQ(state("mon.heartbeat|") == "critical", c.overdue) << c.interval << " " << c.quiet;
  }

  // Values stored before the settings page bounded them give the largest allowance, never a
  // product past the range of a number: 2^62 seconds four times is a day four times.
  setting("heartbeatInterval", 4611686018427387904.0);
  setting("heartbeatMissed", 4);
  for (const auto& [quiet, overdue] :
       {std::pair{int64_t(10), false}, std::pair{4 * kHeartbeatIntervalMax, false},
        std::pair{4 * kHeartbeatIntervalMax + 1, true}}) {
    set(pc, "mstate", Json::object());
    set(pc, "lastHeartbeat", formatRFC3339(now.add(-seconds(quiet))));
    heartbeat();
    EXPECT_EQ(state("mon.heartbeat|") == "critical", overdue) << quiet;
  }
  setting("heartbeatMissed", 1e12);
  set(pc, "mstate", Json::object());
  set(pc, "lastHeartbeat", formatRFC3339(now.add(-seconds(10))));
  heartbeat();
  EXPECT_NE(state("mon.heartbeat|"), "critical");
}

// The settings page takes both heartbeat settings up to a day and a thousand reports, and
// names the field it refuses.
TEST(HeartbeatSettings, AreBoundedWhereTheyAreSaved) {
  struct Case {
    const char* key;
    Json value;
    std::string error;  // empty: taken
  } cases[] = {
      {"heartbeatInterval", 86400, ""},
      {"heartbeatInterval", "86400", ""},
      {"heartbeatInterval", 0, ""},
      {"heartbeatInterval", 86401, "heartbeatInterval: höchstens 86400 Sekunden (ein Tag)"},
      {"heartbeatInterval", 4611686018427387904.0,
       "heartbeatInterval: höchstens 86400 Sekunden (ein Tag)"},
      {"heartbeatInterval", -1, "heartbeatInterval: negativer Wert"},
      {"heartbeatMissed", 1000, ""},
      {"heartbeatMissed", 1001, "heartbeatMissed: höchstens 1000"},
      {"heartbeatMissed", "4611686018427387904", "heartbeatMissed: höchstens 1000"},
  };
  for (const Case& c : cases) {
    std::string err;
    try {
      convertSetting(c.key, SettingKind::i, c.value, "127.0.0.1");
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      err = e.what();
    }
    EXPECT_EQ(err, c.error) << c.key << " " << c.value.dump();
  }
}

// The pass takes a computer for changing only where it changes something: a computer it
// left as it should be stays untouched (its class keeps its mark), and each part of what the
// pass writes, gone or stale, is written again.
TEST_F(Health_, HeartbeatPassWritesWhatIsStaleAndLeavesTheRest) {
  add("Monitor", {{"displayName", "Integritätsdienst-Heartbeatfehler"}, {"enabled", true}}, {},
      "mon.heartbeat");
  set(pc, "lastHeartbeat", formatRFC3339(now));
  now = now.add(seconds(60));
  heartbeat();
  const Obj settled = stored(pc);
  EXPECT_EQ(settled.S("onlineState"), "online");
  EXPECT_EQ(settled.S("health"), "healthy");
  auto mark = [&] {
    return app->store().Read([](const Tx& tx) { return tx.ClassMark("WindowsComputer"); });
  };
  const auto before = mark();
  heartbeat();
  EXPECT_EQ(mark(), before);
  EXPECT_EQ(stored(pc), settled);

  struct Case {
    const char* what;
    std::function<void(Obj&)> spoil;
  } cases[] = {
      {"online state gone", [](Obj& o) { o.P.erase("onlineState"); }},
      {"online state stale", [](Obj& o) { o.P["onlineState"] = "offline"; }},
      {"first seen gone", [](Obj& o) { o.P.erase("lastSeen"); }},
      {"health stale", [](Obj& o) { o.P["health"] = "warning"; }},
      {"health no text", [](Obj& o) { o.P["health"] = 1; }},
      {"monitor states gone", [](Obj& o) { o.P.erase("mstate"); }},
  };
  for (const Case& c : cases) {
    change(pc, [&](Obj& o) {
      o = settled;
      c.spoil(o);
    });
    heartbeat();
    EXPECT_EQ(stored(pc), settled) << c.what;
  }
}

TEST_F(Health_, MaintenanceAndReset) {
  MonitorEngine& e = *monitorEngine(*app);
  app->store().Write([&](Tx& tx) {
    e.setMaintenance(tx, *tx.Get(pc), now.add(std::chrono::minutes(30)), "other", "Umbau",
                     Actor{"", "Anna"});
  });
  EXPECT_EQ(stored(pc).S("health"), "maintenance");
  EXPECT_TRUE(hasPrefix(std::string(stored(pc).History.back().What), "Wartungsmodus bis "));
  sample({{"cpu", 99}});
  EXPECT_EQ(state("mon.cpu|"), "");
  app->store().Write([&](Tx& tx) {
    e.setMaintenance(tx, *tx.Get(pc), Time{}, "", "", Actor{"", "Anna"});
  });
  EXPECT_EQ(std::string(stored(pc).History.back().What), "Wartungsmodus beendet");

  add("Monitor",
      {{"displayName", "Frei"},
       {"target", "disk"},
       {"operator", "<"},
       {"warn", 15},
       {"crit", 10},
       {"enabled", true},
       {"generateAlert", "warning"}},
      {}, "mon.disk");
  add("Monitor",
      {{"displayName", "Spooler"},
       {"target", "service"},
       {"serviceName", "Spooler"},
       {"enabled", true},
       {"generateAlert", "warning"}},
      {}, "mon.spool");
  set(pc, "inv", {{"services", {{{"name", "spooler"}, {"status", "Stopped"}}}}});
  sample({{"cpu", 5}, {"disk:/", 3}});
  EXPECT_EQ(alerts(true).size(), 2u);
  const size_t before = events().size();
  app->store().Write([&](Tx& tx) { e.resetHealth(tx, *tx.Get(pc), Actor{"", "Anna"}); });
  EXPECT_EQ(events().size(), before + 2);
  EXPECT_EQ(events().back()["to"], "healthy");
  EXPECT_TRUE(alerts(true).empty());
  EXPECT_EQ(stored(pc).S("health"), "healthy");
}

TEST_F(Health_, InventoryObjects) {
  // The program builds it with the agent module's tables; this test binary starts with fewer.
  if (winEventCatalog().empty()) buildWinEventCatalog();
  const std::string pc2 = add("WindowsComputer", {{"displayName", "PC-2"}}, {{"org", {orgID}}});
  add("Monitor", {{"displayName", "Neuer Wechseldatenträger erkannt"}, {"enabled", true}}, {},
      "mon.media");
  const std::vector<PrinterInfo> printers = {
      {"Büro", "", "", "", "", "10.0.0.9"}, {"Microsoft Print to PDF"}, {"FAX-Büro"}};
  const std::vector<MediaInfo> sticks = {{"Stick", "", "", "SN-1"}};
  const std::vector<WinEvent> evs = {{4625, 7}, {9999, 8}};
  for (const std::string& id : {pc, pc2}) {
    app->store().Write([&](Tx& tx) {
      const Obj& c = *tx.Get(id);
      ingestPrinters(tx, c, printers, now, "Agent");
      ingestMedia(tx, c, sticks, now);
      ingestWinEvents(tx, *tx.Get(pc), evs, now);
    });
  }
  const std::vector<Obj> ps = live("Printer");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].I("deviceCount"), 2);
  const std::vector<Obj> ms = live("RemovableMedia");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].S("mediaStatus"), "pending");
  EXPECT_EQ(ms[0].I("computerCount"), 2);
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].S("key"), pc + "|mon.media|" + ms[0].ID);
  EXPECT_EQ(alerts()[0].S("severity"), "warning");
  const std::vector<Obj> sec = live("SecurityIncident");
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(sec[0].S("externalId"), "win-" + pc + "-7");
  EXPECT_EQ(sec[0].S("secStatus"), "new");

  // A change of quiet fields alone writes no history.
  const size_t hist = sec[0].History.size();
  app->store().Write([&](Tx& tx) {
    setSynced(tx, *tx.Mut(sec[0].ID), {{"lastSync", "x"}, {"m365Removed", true}}, {}, false);
  });
  EXPECT_EQ(stored(sec[0].ID).History.size(), hist);
  EXPECT_EQ(stored(sec[0].ID).S("lastSync"), "x");
}

TEST_F(Health_, ClosedAlertsAgeOutAndAFailedReportLeavesNoSample) {
  setting("alertCloseDays", 30);
  const std::string old = add("Alert", {{"resolutionState", "255"}}),
                    young = add("Alert", {{"resolutionState", "255"}});
  change(old, [&](Obj& a) { a.SetT("timeResolved", now.add(-std::chrono::hours(24 * 31))); });
  change(young, [&](Obj& a) { a.SetT("timeResolved", now.add(-std::chrono::hours(24 * 29))); });
  app->store().Write([&](Tx& tx) { sweepClosedAlerts(h(), tx, now); });
  EXPECT_TRUE(stored(old).Deleted);
  EXPECT_FALSE(stored(young).Deleted);

  for (int i = 0; i < 3; ++i) sample({{"cpu", 5}});
  const Json before = perf(pc);
  // Appending, replacing and dropping the oldest are each undone by a failing report.
  for (int step : {60, 10}) {
    EXPECT_THROW(app->store().Write([&](Tx& tx) {
      addSample(tx, pc, Sample{now.sec + step, SampleValues{{"cpu", 1}}});
      tx.PerfDropOldest(pc, 2);
      throw Error("kaputt");
    }),
                 Error);
    EXPECT_EQ(perf(pc), before);
  }
}

}  // namespace
}  // namespace pelkar::testing
