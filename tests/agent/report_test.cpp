// Reports: who is accepted, what a pending and a managed computer's report change, the
// performance history, the remote-support request and the monitoring engine's slots.
#include <chrono>

#include "agent_fixture.h"
#include "base/error.h"
#include "store/document.h"
#include "store/ids.h"

namespace pelkar::testing {
namespace {

using Report = AgentTest;
using std::chrono::seconds;

const std::string kUnknown = "Gerät unbekannt oder Token ungültig – bitte neu registrieren";

Json body(Json extra = Json::object()) {
  Json b = {{"hostname", "PC-01"},
            {"os", "Windows 11"},
            {"ip", "10.0.0.7"},
            {"version", "2.3.1"},
            {"cpu", 12.34},
            {"mem", 56.75},
            {"disks", Json::array({{{"mount", "C:"},
                                    {"total", 500000000000.0},
                                    {"free", 133700000000.0},
                                    {"pct", 73.26}}})},
            {"services", Json::array()}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

class Managed : public AgentTest {
 protected:
  Managed() {
    setting("agentApproval", "auto");
    org("k");
    device = enrolled("k", "PC-01", "M-1");
    id = device["device_id"];
  }
  Json device;
  std::string id;
};

TEST_F(Report, PendingComputerOnlyKeepsItsHeartbeat) {
  org("k");
  const Json d = enrolled("k", "PC-01");
  Answer a = report(d, body({{"inventory", {{"software", {"X"}}}}}));
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"state":"pending","watch_services":null,"interval":60})"
                    "\n");
  const Obj pc = stored(d["device_id"]);
  EXPECT_EQ(pc.S("lastHeartbeat"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(pc.S("agentVersion"), "2.3.1");
  EXPECT_EQ(pc.S("os"), "Windows 11 Pro (10.0.22631)");
  EXPECT_FALSE(pc.P.contains("inv"));
  EXPECT_TRUE(perf(pc.ID).is_null());
}

TEST_F(Report, UnknownDevicesAndWrongTokensAre401) {
  org("k");
  const Json d = enrolled("k", "PC-01");
  const Json gone = enrolled("k", "PC-02");
  const Json noSecret = enrolled("k", "PC-03");
  change(gone["device_id"], [](Obj& o) { o.Deleted = true; });
  app->store().Write(
      [&](Tx& tx) { tx.Secrets().erase("dev:" + noSecret["device_id"].get<std::string>()); });
  const Json wrongToken = [&] {
    Json w = d;
    w["token"] = d["token"].get<std::string>() + "x";
    return w;
  }();
  Json stranger = d;
  stranger["device_id"] = "00000000000000000000";
  for (const Json* dev :
       std::initializer_list<const Json*>{&gone, &noSecret, &wrongToken, &stranger}) {
    Answer a = report(*dev, body());
    EXPECT_EQ(a.code, 401) << dev->dump();
    EXPECT_EQ(parseJson(a.body), Json({{"error", kUnknown}}));
  }
  // The prefix is "Bearer " exactly; any other spelling is taken as part of the token.
  EXPECT_EQ(report(d, body(), "bearer ").code, 401);
  EXPECT_EQ(report(d, body(), "").code, 200);
  EXPECT_EQ(report(d, body({{"cpu", "12"}})).code, 400);
  // The token comes first: a stranger's body is not looked at.
  const auto raw = [&](const Json& dev, const std::string& text) {
    return post("/agent/report", text,
                {{"Authorization", "Bearer " + dev["token"].get<std::string>()},
                 {"X-Device-ID", dev["device_id"].get<std::string>()}});
  };
  EXPECT_EQ(raw(wrongToken, "{kaputt").code, 401);
  EXPECT_EQ(raw(d, "{kaputt").code, 400);
}

TEST_F(Report, TokenIsCheckedAgainInsideTheWrite) {
  org("k");
  const Json d = enrolled("k", "PC-01");
  const std::string pcID = d["device_id"];
  app->store().Write([&](Tx& tx) { tx.Secrets()["dev:" + pcID] = sha("neu"); });
  ReportAnswer answer;
  try {
    app->store().Write(
        [&](Tx& tx) { takeReport(mon(), tx, pcID, d["token"], decodeReport(body()), answer); });
    ADD_FAILURE() << "kein Fehler";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_FALSE(stored(pcID).P.contains("lastHeartbeat"));
}

TEST_F(Managed, ReportBecomesStoredState) {
  change(id, [](Obj& o) {
    o.P["inv"] = {{"software", {"Alt 1.0"}}, {"printers", Json::array({{{"name", "P"}}})}};
    o.P["cpu"] = "Alte CPU";
    o.P["lastInventory"] = "2026-01-01T00:00:00Z";
    o.P["offline"] = true;
  });
  const Json a =
      reported(device, body({{"services", {{{"name", "Spooler"}, {"status", "Running"}}}}}));
  EXPECT_EQ(
      a, Json({{"ok", true}, {"state", "managed"}, {"watch_services", nullptr}, {"interval", 60}}));
  Obj pc = stored(id);
  EXPECT_EQ(
      pc.P["inv"]["disks"],
      Json::array(
          {{{"mount", "C:"}, {"total", 500000000000u}, {"free", 133700000000u}, {"pct", 73.3}}}));
  EXPECT_EQ(pc.P["inv"]["services"],
            Json::array({{{"name", "Spooler"}, {"display", ""}, {"status", "Running"}}}));
  // Without an inventory, what the inventory wrote stays.
  EXPECT_EQ(pc.P["inv"]["software"], Json::array({"Alt 1.0"}));
  EXPECT_EQ(pc.P["inv"]["printers"].size(), 1u);
  EXPECT_EQ(pc.S("cpu"), "Alte CPU");
  EXPECT_EQ(pc.S("lastInventory"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(pc.S("ipAddress"), "10.0.0.7");
  EXPECT_EQ(pc.S("onlineState"), "online");
  EXPECT_EQ(pc.P["offline"], false);
  EXPECT_EQ(pc.S("lastSeen"), "2027-01-15T08:00:00Z");
  const Json samples = perf(id);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0],
            Json({{"t", now.sec}, {"v", {{"cpu", 12.3}, {"mem", 56.8}, {"disk:C:", 26.7}}}}));

  // A missing services list keeps the stored one; the offline mark comes back only once.
  now = now.add(seconds(60));
  reported(device, body({{"services", nullptr}}));
  now = now.add(seconds(60));
  Json noServices = body();
  noServices.erase("services");
  reported(device, noServices);
  pc = stored(id);
  EXPECT_EQ(pc.P["inv"]["services"].size(), 1u);
  int back = 0;
  for (const Hist& h : pc.History) {
    if (h.What == "Heartbeat wieder empfangen") {
      ++back;
      EXPECT_EQ(h.By, "Integritätsdienst");
    }
  }
  EXPECT_EQ(back, 1);
  EXPECT_EQ(perf(id).size(), 3u);
}

// A report beyond the bounds is refused whole: not even its heartbeat is stored. At the
// bounds it is taken.
TEST_F(Managed, ReportsBeyondTheBoundsAreRefusedAndChangeNothing) {
  reported(device, body());
  now = now.add(seconds(60));
  const auto document = [&] {
    std::string out;
    app->store().Read([&](const Tx& tx) { encodeData(tx.D(), out); });
    return out;
  };
  const std::string before = document();
  const auto many = [](size_t n, const Json& one) { return Json(std::vector<Json>(n, one)); };
  const std::string long401(401, 'x');
  std::string umlauts400;
  for (int i = 0; i < 400; ++i) umlauts400 += "ü";
  const Json disk = {{"mount", "C:"}, {"total", 100}, {"free", 50}, {"pct", 50}};
  const Json service = {{"name", "Spooler"}, {"status", "Running"}};
  const Json sample = {{"t", now.sec - 120}, {"v", {{"cpu", 10}}}};
  const Json refused[] = {
      {{"hostname", std::string(256, 'h')}},
      {{"hostname", "  "}},
      {{"os", long401}},
      {{"os", umlauts400 + "ü"}},
      {{"ip", long401}},
      {{"version", long401}},
      {{"cpu", 100.01}},
      {{"mem", -0.5}},
      {{"disks", many(kMaxDisks + 1, disk)}},
      {{"disks", {{{"mount", long401}, {"pct", 1}}}}},
      {{"disks", {{{"mount", "C:"}, {"pct", 101}}}}},
      {{"services", many(kMaxServices + 1, service)}},
      {{"services", {{{"name", "S"}, {"display", long401}, {"status", "Running"}}}}},
      {{"inventory", {{"software", many(kMaxSoftware + 1, "Programm 1.0")}}}},
      {{"inventory", {{"software", {long401}}}}},
      {{"inventory", {{"model", long401}}}},
      {{"inventory", {{"cores", -1}}}},
      {{"inventory", {{"printers", many(kMaxPrinters + 1, {{"name", "P"}})}}}},
      {{"inventory", {{"printers", {{{"name", "P"}, {"port", long401}}}}}}},
      {{"inventory", {{"media", {{{"name", "USB"}, {"size_gb", -1}}}}}}},
      {{"inventory", {{"events", {{{"event_id", 1}, {"record", 1}, {"message", long401}}}}}}},
      {{"buffered", many(kMaxBuffered + 1, sample)}},
      {{"buffered", {{{"t", now.sec - 120}, {"v", {{"cpu", 100.5}}}}}}},
  };
  for (const Json& extra : refused) {
    const Answer a = report(device, body(extra));
    EXPECT_EQ(a.code, 400) << extra.dump().substr(0, 120);
    EXPECT_EQ(parseJson(a.body), Json({{"error", "ungültige Anfrage"}}));
  }
  EXPECT_EQ(document(), before);

  const Json atBounds = body({{"hostname", std::string(255, 'h')},
                              {"os", umlauts400},
                              {"cpu", 100},
                              {"mem", 0},
                              {"disks", many(kMaxDisks, disk)},
                              {"services", many(kMaxServices, service)},
                              {"inventory", {{"software", many(kMaxSoftware, "Programm 1.0")}}},
                              {"buffered", many(kMaxBuffered, sample)}});
  ASSERT_LT(atBounds.dump().size(), kMaxJsonBody);
  reported(device, atBounds);
  const Obj pc = stored(id);
  EXPECT_EQ(pc.S("os"), umlauts400);
  EXPECT_EQ(pc.P.at("inv").at("software").size(), kMaxSoftware);
  EXPECT_EQ(pc.P.at("inv").at("services").size(), kMaxServices);
}

TEST_F(Managed, InventoryWritesPropertiesAndLinksThePrimaryUserOnce) {
  const std::string user = app->store().Write([](Tx& tx) {
    Obj u;
    u.Class = "User";
    u.P["userName"] = "MMuster";
    return tx.Add(std::move(u))->ID;
  });
  app->store().Write([](Tx& tx) {
    Obj u;
    u.Class = "User";
    u.P["userName"] = "andere";
    tx.Add(std::move(u));
  });
  const Json inv = {{"cpu_model", " Intel Core i5 "},
                    {"cores", 8},
                    {"ram_total", 17179869184.0 + 1000},
                    {"software", {"Editor 1.0", "Zip"}},
                    {"uptime", 0},
                    {"domain", "FIRMA"},
                    {"logged_in", "FIRMA\\mmuster"},
                    {"model", ""},
                    {"make", "  "},
                    {"serial", "S-1"},
                    {"dns_name", "pc-01.firma.local"}};
  reported(device, body({{"inventory", inv}}));
  Obj pc = stored(id);
  EXPECT_EQ(pc.S("cpu"), "Intel Core i5");
  EXPECT_EQ(pc.I("cores"), 8);
  EXPECT_EQ(pc.I("ramMB"), 16384);
  EXPECT_EQ(pc.I("uptimeSec"), 0);
  EXPECT_TRUE(pc.P.contains("uptimeSec"));
  EXPECT_FALSE(pc.P.contains("model"));
  EXPECT_FALSE(pc.P.contains("manufacturer"));
  EXPECT_EQ(pc.S("serialNumber"), "S-1");
  EXPECT_EQ(pc.S("loggedOnUser"), "FIRMA\\mmuster");
  EXPECT_EQ(pc.S("lastInventory"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(pc.P["inv"]["software"], Json::array({"Editor 1.0", "Zip"}));
  EXPECT_EQ(pc.R1("primaryUser"), user);

  Json later = inv;
  later["logged_in"] = "FIRMA\\andere";
  reported(device, body({{"inventory", later}}));
  EXPECT_EQ(stored(id).R1("primaryUser"), user);
}

TEST_F(Managed, MonitoringSlotsRunInOrderWithTheirArguments) {
  std::vector<std::string> calls;
  mon().ingestPrinters = [&](Tx&, Obj& pc, const std::vector<PrinterInfo>& p, const Time& t,
                             std::string_view source) {
    EXPECT_EQ(pc.ID, id);
    EXPECT_EQ(t, now);
    calls.push_back("printers " + std::string(source) + " " + p.at(0).name);
  };
  mon().ingestMedia = [&](Tx&, Obj&, const std::vector<MediaInfo>& m, const Time&) {
    calls.push_back("media " + m.at(0).serial);
  };
  mon().ingestWinEvents = [&](Tx&, Obj&, const std::vector<WinEvent>& e, const Time&) {
    calls.push_back("events " + std::to_string(e.at(0).event_id));
  };
  mon().evaluate = [&](Tx& tx, Obj& pc, const Time& t) {
    // The sample and the history entry are in place when the evaluation runs.
    EXPECT_EQ(tx.D().Perf.at(pc.ID).back().time(), t.sec);
    EXPECT_EQ(pc.History.back().What, "Heartbeat wieder empfangen");
    calls.push_back("evaluate");
  };
  mon().watchedServices = [&](const Tx&, const Obj& pc) {
    calls.push_back("watch " + pc.S("displayName"));
    return std::optional<std::vector<std::string>>({"Spooler", "wuauserv"});
  };
  change(id, [](Obj& o) { o.P["offline"] = true; });
  const Json inv = {{"printers", {{{"name", "Laser"}, {"driver_version", "1.2"}}}},
                    {"media", {{{"name", "Stick"}, {"serial", "U-1"}}}},
                    {"events", {{{"event_id", 4625}, {"record", 1}}}}};
  const Json a = reported(device, body({{"inventory", inv}}));
  EXPECT_EQ(a["watch_services"], Json::array({"Spooler", "wuauserv"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"printers Agent Laser", "media U-1", "events 4625",
                                             "evaluate", "watch PC-01"}));
  EXPECT_EQ(stored(id).P["inv"]["printers"], Json::array({{{"name", "Laser"},
                                                           {"model", ""},
                                                           {"driver", ""},
                                                           {"ip", ""},
                                                           {"port", ""},
                                                           {"shared", false},
                                                           {"default", false},
                                                           {"local", false}}}));

  // An inventory without lists hands nothing on and keeps the stored printers.
  calls.clear();
  now = now.add(seconds(60));
  reported(device, body({{"inventory", {{"cores", 2}}}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"evaluate", "watch PC-01"}));
  EXPECT_EQ(stored(id).P["inv"]["printers"].size(), 1u);
}

TEST_F(Managed, AFailedReportTransactionLeavesNoSample) {
  reported(device, body());
  const Json before = perf(id);
  const Obj pcBefore = stored(id);
  mon().evaluate = [](Tx&, Obj&, const Time&) { throw Error("Auswertung fehlgeschlagen"); };
  now = now.add(seconds(120));
  const Json a = reported(device, body({{"cpu", 99}}));
  EXPECT_EQ(a["state"], "managed");
  EXPECT_EQ(perf(id), before);
  EXPECT_EQ(stored(id).S("lastHeartbeat"), pcBefore.S("lastHeartbeat"));
}

TEST_F(Managed, BufferedSamplesWithinTheLastDayAreKept) {
  const int64_t t = now.sec;
  Json buffered = Json::array();
  for (int64_t at : {t - 86400, t - 86399, t - 600, t - 60, t}) {
    buffered.push_back({{"t", at}, {"v", {{"cpu", double((t - at) % 100)}}}});
  }
  buffered.push_back({{"t", t - 300}, {"v", nullptr}});
  now.nsec = 500'000'000;  // the current second is dropped, also with a fraction past it
  reported(device, body({{"buffered", buffered}}));
  std::vector<int64_t> times;
  for (const Json& s : perf(id)) times.push_back(s["t"].get<int64_t>());
  EXPECT_EQ(times, (std::vector<int64_t>{t - 86399, t - 600, t - 60, t}));
}

TEST_F(Managed, RemoteSupportRequestIsDeliveredOnceWhileFresh) {
  const auto request = [&](int age) {
    change(id, [&](Obj& o) {
      o.P["rcRequest"] = {{"sid", "s-1"},
                          {"token", "t-1"},
                          {"tech", "Tina Technik"},
                          {"at", formatRFC3339(now.add(seconds(-age)))}};
    });
  };
  request(89);
  Json a = reported(device, body());
  EXPECT_EQ(
      a["remote"],
      Json({{"sid", "s-1"}, {"token", "t-1"}, {"tech", "Tina Technik"}, {"techOrg", nullptr}}));
  EXPECT_FALSE(stored(id).P.contains("rcRequest"));
  EXPECT_FALSE(reported(device, body()).contains("remote"));
  request(90);
  EXPECT_FALSE(reported(device, body()).contains("remote"));
  EXPECT_FALSE(stored(id).P.contains("rcRequest"));
  request(-30);  // a clock ahead of ours
  EXPECT_TRUE(reported(device, body()).contains("remote"));

  change(id, [](Obj& o) { o.P["agentState"] = "pending"; });
  request(10);
  EXPECT_FALSE(reported(device, body()).contains("remote"));
}

TEST(AddSample, KeepsOneSamplePerIntervalOldestFirst) {
  ServerTestDir dir;
  auto app = dir.app(agentModules());
  const auto times = [&](std::initializer_list<int64_t> ts) {
    std::vector<int64_t> out;
    app->store().Write([&](Tx& tx) {
      tx.Perf().erase("pc");
      for (int64_t t : ts) addSample(tx, "pc", {t, SampleValues{{"cpu", double(t)}}});
      for (const PerfSample& s : tx.D().Perf.at("pc")) out.push_back(s.time());
    });
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(times({1000, 1030}), V({1030}));
  EXPECT_EQ(times({1000, 1040}), V({1000, 1040}));
  EXPECT_EQ(times({1000, 1000}), V({1000}));
  EXPECT_EQ(times({1000, 1100, 1200, 1050}), V({1000, 1050, 1100, 1200}));
  EXPECT_EQ(times({1000, 1100, 990}), V({990, 1000, 1100}));

  std::vector<int64_t> many;
  app->store().Write([&](Tx& tx) {
    for (int64_t i = 0; i <= int64_t(kMaxSamples); ++i) {
      addSample(tx, "voll", {i * 60, SampleValues{}});
    }
    const PerfList& list = tx.D().Perf.at("voll");
    EXPECT_EQ(list.size(), kMaxSamples);
    EXPECT_EQ(list[0].time(), 60);
    EXPECT_EQ(list.back().time(), int64_t(kMaxSamples) * 60);
  });
}

TEST(Round1, HalfUpToOneDecimal) {
  for (auto [in, out] : std::initializer_list<std::pair<double, double>>{
           {73.26, 73.3}, {26.74, 26.7}, {0.05, 0.1}, {0.04, 0}, {99.95, 100}, {0, 0}}) {
    EXPECT_DOUBLE_EQ(round1(in), out) << in;
  }
}

}  // namespace
}  // namespace pelkar::testing
