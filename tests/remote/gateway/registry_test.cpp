// Enrolment and the device registry inside one gateway process: which earlier records a new
// enrolment replaces (never a connected device's), the views and their order, the match of a
// ticket's user against seeded logons, and the removal of a connected device.
#include <gtest/gtest.h>

#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/devices.h"
#include "remote/gateway/enroll.h"
#include "remote/gateway/state.h"
#include "support/mem_conn.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes

struct Registry {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  Registry() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
  }

  std::string token(const std::string& cust) {
    return g->api.tokenMake(Json{
        {"k", "enroll"}, {"cust", cust}, {"ser", "s-" + cust}, {"exp", Time::now().sec + 600}});
  }

  // Enrols and gives the new device id ("" when refused).
  std::string enroll(const std::string& cust, const std::string& host, const std::string& entra) {
    Json body{{"token", token(cust)}, {"hostname", host}, {"entraId", entra}, {"pubKey", kKey}};
    Request r("POST", "/api/enroll", {}, toJson(body));
    r.setRemoteAddr("10.0.0.5:40000");
    ResponseRecorder w;
    hEnroll(*g, w, r);
    if (w.code() != 200) return "";
    return parseJson(w.body()).value("deviceId", "");
  }

  // Puts a link entry for the device, as the agent hub does for a connected one.
  std::shared_ptr<testing::MemWire> connect(const std::string& id) {
    auto wire = std::make_shared<testing::MemWire>();
    auto a = std::make_shared<rgwAgent>();
    a->dev = g->devices.at(id);
    a->ws = std::make_shared<wsConn>(std::make_unique<testing::MemConn>(wire), false);
    g->agents[id] = a;
    return wire;
  }

  std::string log() { return g->fs().readFile(g->path("gateway.log")); }
};

TEST(GatewayRegistry, EnrolmentReplacesOnlyOfflineRecordsOfTheSameMachine) {
  struct Case {
    const char* name;
    const char* cust2;
    const char* host2;
    const char* entra1;
    const char* entra2;
    bool online;
    bool replaced;
  };
  const Case cases[] = {
      {"same Entra id, other case", "c1", "ANDERS", "ab-12", "AB-12", false, true},
      {"same host, other case, no Entra ids", "c1", "pc-empfang", "", "", false, true},
      {"same host, different Entra ids, offline", "c1", "PC-Empfang", "ab-12", "cd-34", false,
       true},
      {"other customer", "c2", "PC-Empfang", "ab-12", "ab-12", false, false},
      {"online device, same Entra id", "c1", "PC-Empfang", "ab-12", "ab-12", true, false},
      {"online device, same host", "c1", "PC-EMPFANG", "", "", true, false},
      {"other machine", "c1", "PC-Labor", "ab-12", "", false, false},
  };
  for (const Case& c : cases) {
    Registry reg;
    const std::string first = reg.enroll("c1", "PC-Empfang", c.entra1);
    ASSERT_FALSE(first.empty()) << c.name;
    std::shared_ptr<testing::MemWire> wire;
    if (c.online) wire = reg.connect(first);
    const std::string second = reg.enroll(c.cust2, c.host2, c.entra2);
    ASSERT_FALSE(second.empty()) << c.name;
    EXPECT_EQ(reg.g->devices.count(first) == 0, c.replaced) << c.name;
    EXPECT_EQ(reg.g->devices.size(), c.replaced ? 1u : 2u) << c.name;
    // The replacement shows in the log line, so the ticket system can tell.
    const bool noted = reg.log().find("(ersetzt " + first + ")") != std::string::npos;
    EXPECT_EQ(noted, c.replaced) << c.name;
    if (wire) {
      EXPECT_FALSE(wire->closed) << c.name;
    }
  }
}

TEST(GatewayRegistry, EnrolmentCutsAndLowersItsTexts) {
  Registry reg;
  const std::string host = "  " + std::string(99, 'h') + "ä  ";  // 100 characters, trimmed
  Json body{{"TOKEN", reg.token("c1")},     {"hostname", host},
            {"entraid", " AB-CD "},         {"os", std::string(130, 'o')},
            {"user", std::string(90, 'u')}, {"version", std::string(40, 'v')},
            {"pubkey", std::string(kKey)}};
  Request r("POST", "/api/enroll", {}, toJson(body));
  r.setRemoteAddr("10.0.0.5:40000");
  ResponseRecorder w;
  hEnroll(*reg.g, w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  const rgwDevice& d = *reg.g->devices.begin()->second;
  EXPECT_EQ(d.Hostname, std::string(80, 'h'));
  EXPECT_EQ(d.EntraID, "ab-cd");
  EXPECT_EQ(d.OS.size(), 120u);
  EXPECT_EQ(d.User.size(), 80u);
  EXPECT_EQ(d.Version.size(), 30u);
  EXPECT_EQ(d.PubKey, kKey);
  EXPECT_EQ(d.ID.size(), 24u);
  EXPECT_EQ(d.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

rcLogon seededLogon(const std::string& user, const std::string& upn, const std::string& state,
                    int64_t idle, const std::string& kind = "console") {
  rcLogon l;
  l.User = user;
  l.UPN = upn;
  l.State = state;
  l.IdleSec = idle;
  l.Kind = kind;
  return l;
}

std::shared_ptr<rgwDevice> seed(rgw& g, const std::string& id, const std::string& cust,
                                const std::string& host, std::vector<rcLogon> logons,
                                bool known = true) {
  auto d = std::make_shared<rgwDevice>();
  d->ID = id;
  d->Customer = cust;
  d->Hostname = host;
  d->Logons = std::move(logons);
  d->LogonKnown = known;
  d->Enrolled = d->LastSeen = Time::fromUnix(1'740'816'900);
  g.devices[id] = d;
  return d;
}

Json matchBody(const std::string& cust, const std::vector<std::string>& ids,
               const std::vector<std::string>& names = {}) {
  return Json{{"customer", cust}, {"ids", ids}, {"names", names}};
}

TEST(GatewayRegistry, ListAndMatch) {
  Registry reg;
  rgw& g = *reg.g;
  seed(g, "d-b", "c1", "beta", {seededLogon("PRAXIS\\anna", "anna@praxis.de", "locked", 5)});
  seed(g, "d-a", "c1", "Alpha",
       {seededLogon("PRAXIS\\anna", "anna@praxis.de", "active", 600, "rdp"),
        seededLogon("PRAXIS\\bernd", "bernd@praxis.de", "active", 1)});
  seed(g, "d-c", "c1", "Gamma", {}, false);
  seed(g, "d-z", "c2", "aaa", {seededLogon("x", "anna@praxis.de", "active", 0)});
  auto quick = seed(g, "d-q", "", "aaa-quick", {seededLogon("y", "anna@praxis.de", "active", 0)});
  quick->Quick = true;
  quick->Code = "123456";
  for (const char* id : {"d-a", "d-b", "d-c", "d-q"}) reg.connect(id);
  auto s = std::make_shared<rgwSession>();
  s->ID = "s1";
  s->Device = "d-c";
  s->State = "active";
  g.sessions["s1"] = s;

  std::vector<Json> all = deviceList(g, "");
  ASSERT_EQ(all.size(), 4u);  // never the quick-help device
  EXPECT_EQ(all[0]["hostname"], "aaa");
  EXPECT_EQ(all[1]["hostname"], "Alpha");
  EXPECT_EQ(all[2]["hostname"], "beta");
  EXPECT_EQ(all[3]["hostname"], "Gamma");
  EXPECT_EQ(deviceList(g, "C1").size(), 0u);  // customer ids compare exactly
  const Json& alpha = all[1];
  EXPECT_EQ(alpha["enrolled"], "2025-03-01T08:15:00Z");
  EXPECT_EQ(alpha["logonAt"], "");
  EXPECT_EQ(alpha["online"], true);
  EXPECT_EQ(alpha["busy"], false);
  EXPECT_EQ(all[3]["busy"], true);
  EXPECT_FALSE(alpha.contains("pubKey") || alpha.contains("quick") || alpha.contains("code"));
  EXPECT_EQ(alpha.size(), 16u);

  auto match = [&](const Json& body) {
    Request r("POST", "/api/devices/match");
    ResponseRecorder w;
    hDevicesMatch(g, w, r, toJson(body));
    return std::make_pair(w.code(), parseJson(w.body()));
  };
  auto [code, out] = match(matchBody("c1", {"SMTP:Anna@Praxis.de"}));
  ASSERT_EQ(code, 200);
  ASSERT_EQ(out["devices"].size(), 3u);
  // An active logon idle for ten minutes beats a locked one idle for five seconds.
  EXPECT_EQ(out["preferred"], "d-a");
  const Json& m = out["devices"][0]["match"];
  EXPECT_EQ(m["class"], "here");
  EXPECT_EQ(m["how"], "upn");
  EXPECT_EQ(m["logon"]["user"], "PRAXIS\\anna");
  EXPECT_EQ(out["devices"][1]["match"]["class"], "here");
  EXPECT_EQ(out["devices"][2]["match"]["class"], "unknown");

  // Only the first 200 ids and the first 20 names count.
  std::vector<std::string> ids(250, "niemand@praxis.de");
  ids[200] = "anna@praxis.de";
  std::tie(code, out) = match(matchBody("c1", ids));
  EXPECT_EQ(out["devices"][0]["match"]["class"], "other");
  EXPECT_EQ(out["preferred"], "");
  ids[199] = "anna@praxis.de";
  std::tie(code, out) = match(matchBody("c1", ids));
  EXPECT_EQ(out["devices"][0]["match"]["class"], "here");

  seed(g, "d-e", "c3", "entra", {seededLogon("AzureAD\\EmpfangPraxis", "", "active", 0)});
  reg.connect("d-e");
  std::vector<std::string> names(30, "Jemand");
  names[20] = "Empfang Praxis";
  std::tie(code, out) = match(matchBody("c3", {}, names));
  EXPECT_EQ(out["devices"][0]["match"]["class"], "other");
  names[19] = "Empfang Praxis";
  std::tie(code, out) = match(matchBody("c3", {}, names));
  EXPECT_EQ(out["devices"][0]["match"]["how"], "name");
  EXPECT_EQ(out["preferred"], "d-e");

  for (const char* bad : {R"({"customer":""})", R"({"ids":["a"]})", "[]", "kein json",
                          R"({"customer":"c1","ids":"a"})"}) {
    Request r("POST", "/api/devices/match");
    ResponseRecorder w;
    hDevicesMatch(g, w, r, bad);
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(w.body(), "{\"error\":\"Kunde fehlt\"}\n") << bad;
  }
}

TEST(GatewayRegistry, RemovingAConnectedDeviceClosesItsLink) {
  Registry reg;
  seed(*reg.g, "d-1", "c1", "pc", {});
  std::shared_ptr<testing::MemWire> wire = reg.connect("d-1");
  Request r("DELETE", "/api/device/d-1");
  r.setPathValue("id", "d-1");
  ResponseRecorder w;
  hDeviceDelete(*reg.g, w, r, "");
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  EXPECT_TRUE(wire->closed);
  EXPECT_EQ(wire->out, std::string("\x88\x00", 2));  // a close frame, no message
  EXPECT_EQ(reg.g->devices.count("d-1"), 0u);
  EXPECT_NE(reg.log().find("\"device.removed\""), std::string::npos);
}

}  // namespace
}  // namespace pelkar
