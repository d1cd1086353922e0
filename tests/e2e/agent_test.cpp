// The agent's endpoints driven with curl against the running `pelkar server`: a customer's
// agent key as the console shows it, enrolment that is on disk before it is answered,
// reports of a pending and a managed computer, re-enrolment of a managed one, and a key still
// stored as a property by an earlier version.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Plays the agent with curl and the console with the fixture's HTTP client, against a real server
// process. An enrolment answer supplies the device id and token, deviceHeaders turns them into the
// headers of the reports, and a Console session shows what the server made of them. Where the
// content of the disk matters, openStore reads the data directory directly: while the server runs
// in the enrolment test, after a clean stop in the tests that restart or end it. Two of the tests
// begin with a store written before any server starts.
struct Reply {
  int status = 0;
  // Stays null when the answer has no body.
  Json body;
};

// One POST with curl; the body goes through a file, so no shell quoting touches it.
Reply curlPost(const PelkarEnv& env, const ServerProcess& srv, const std::string& path,
               const Json& body, const Hdrs& headers = {}) {
  // One file per environment, overwritten by the next call, so calls must follow one another and
  // not overlap.
  const std::string file = env.root() + "/body.json";
  std::ofstream(file) << body.dump();
  // -w puts the status code on a line of its own after the body, since the code is not part of the
  // body curl prints.
  std::string cmd = "curl -s -X POST -w '\\n%{http_code}' -H 'Content-Type: application/json'";
  // Names and values stand in single quotes on the command line, so they must not contain one
  // themselves.
  for (const auto& [k, v] : headers) cmd += " -H '" + k + ": " + v + "'";
  cmd += " --data-binary @" + file + " http://" + srv.address() + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  // The last newline is the one from -w: {"ok":true} arrives as {"ok":true}, newline, 200.
  // Newlines inside the body do no harm because the search runs from the end. Without a connection
  // curl writes 000, which becomes status 0.
  const size_t nl = out.rfind('\n');
  Reply r;
  r.status = std::stoi(out.substr(nl + 1));
  r.body = out.substr(0, nl).empty() ? Json() : parseJson(out.substr(0, nl));
  return r;
}

// A console session over the fixture's client.
class Console {
 public:
  Console(const ServerProcess& srv, std::string sid) : srv_(srv), sid_(std::move(sid)) {}
  static Console setup(const ServerProcess& srv) {
    HttpReply r = srv.request("POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
                              R"({"name":"Erika Muster","userName":"erika","password":")" +
                                  kTestPassword + R"(","company":"Muster GmbH"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Console(srv, sidOf(r));
  }
  static Console login(const ServerProcess& srv, const std::string& user) {
    HttpReply r = srv.request("POST", "/api/login", {{"X-Requested-With", "Pelkar"}},
                              Json({{"user", user}, {"password", kTestPassword}}).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Console(srv, sidOf(r));
  }
  // For calls that must succeed: a status other than 200 is recorded as a failure together with
  // method, path and answer. Expected refusals go through curlPost, which hands the status back.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpReply r =
        srv_.request(method, path, {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sid_}},
                     body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parseJson(r.body);
  }
  // Entries of extra land beside "class" and "props", not inside the props; a new user's password
  // goes that way. The default is null and not an empty object, so it is left out of the merge.
  std::string create(const std::string& cls, const Json& props, const Json& extra = {}) {
    Json b = {{"class", cls}, {"props", props}};
    if (extra.is_object()) b.update(extra);
    return call("POST", "/api/objects", b)["id"];
  }

 private:
  // A reference only: the server object must live as long as the session is used, and a session is
  // not to be used once its server has been reset.
  const ServerProcess& srv_;
  std::string sid_;
};

// The keys go into this process's environment first, because fromEnvironment reads them there.
// Changes made through the store need a Save before it is dropped.
std::unique_ptr<Store> openStore(const PelkarEnv& env) {
  env.useKeysHere();
  return OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
}

// The machine id is empty unless given; the re-enrolment test passes one so that the computer can
// be recognised.
Json enrollBody(const std::string& key, const std::string& machine = "") {
  return {{"key", key},
          {"hostname", "PC-01"},
          {"os", "Windows 11 Pro (10.0.22631)"},
          {"machine_id", machine},
          {"version", "2.3.0"}};
}

// Takes the answer of an enrolment as it is. After a re-enrolment the headers must be built from
// the new answer, since the old token is refused.
Hdrs deviceHeaders(const Json& d) {
  return {{"Authorization", "Bearer " + d["token"].get<std::string>()},
          {"X-Device-ID", d["device_id"].get<std::string>()}};
}

// The disk figures are chosen for the rounding checks: 267 free of 1000 is 26.7 percent free, and
// a used share of 73.26 has to come out as 73.3.
Json reportBody() {
  return {{"hostname", "PC-01"},
          {"os", "Windows 11 Pro (10.0.22631)"},
          {"version", "2.3.0"},
          {"cpu", 5.5},
          {"mem", 40.04},
          {"disks", {{{"mount", "C:"}, {"total", 1000}, {"free", 267}, {"pct", 73.26}}}},
          {"services", Json::array()}};
}

TEST(AgentE2E, KeyEnrolmentAndAPendingComputer) {
  PelkarEnv env;
  ServerProcess srv(env);
  Console admin = Console::setup(srv);
  const std::string org = admin.create("Organisation", {{"displayName", "Kunde A"}});
  const std::string key = admin.call("GET", "/api/objects/" + org)["p"]["agentKey"];
  EXPECT_EQ(key.size(), 24u);

  // The role is tied to this one customer, so its user may open the record. What is tested is that
  // the key is held back, not that the customer is hidden.
  const std::string role = admin.create(
      "UserRole", {{"displayName", "Technik A"}, {"profile", "incident"}, {"orgs", {org}}});
  admin.create(
      "User",
      {{"displayName", "Tom"}, {"userName", "tom"}, {"loginEnabled", true}, {"roles", {role}}},
      {{"password", kTestPassword}});
  Console tom = Console::login(srv, "tom");
  const Json seen = tom.call("GET", "/api/objects/" + org);
  EXPECT_EQ(seen["p"]["displayName"], "Kunde A");
  EXPECT_FALSE(seen["p"].contains("agentKey"));
  // Even the administrator sees the key only when opening the single object, not in the rows of a
  // query.
  for (const Json& row : admin.call("GET", "/api/query?class=Organisation")) {
    EXPECT_FALSE(row["p"].contains("agentKey"));
  }

  const Reply e = curlPost(env, srv, "/agent/enroll", enrollBody(key));
  ASSERT_EQ(e.status, 200) << e.body;
  const std::string id = e.body["device_id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{20}"));
  EXPECT_EQ(e.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(e.body["state"], "pending");
  {
    // On disk already when the answer arrived.
    auto store = openStore(env);
    // An ASSERT inside the lambda ends the lambda only, which is enough here to keep a null
    // pointer from being used.
    store->Read([&](const Tx& tx) {
      const Obj* pc = tx.Get(id);
      ASSERT_NE(pc, nullptr);
      EXPECT_EQ(pc->S("assetStatus"), "as.deployed");
      EXPECT_EQ(pc->S("health"), "unknown");
      EXPECT_EQ(pc->S("agentVersion"), "2.3.0");
      ASSERT_FALSE(pc->History.empty());
      EXPECT_EQ(pc->History[0].What, "Durch Agent ermittelt");
      EXPECT_EQ(pc->History[0].By, "Agent-Connector");
      // The key is kept among the secrets under "agentkey:" plus the customer's id. The agentKey
      // that the console showed is therefore not a property of the stored object.
      EXPECT_EQ(tx.D().Secrets.at("agentkey:" + org), key);
      EXPECT_FALSE(tx.Get(org)->P.contains("agentKey"));
    });
  }
  // The server's output reaches the test separately from the HTTP answer, so the line is waited
  // for.
  EXPECT_TRUE(srv.waitForLog("Agent angemeldet: PC-01 (" + id + ", pending)"));

  const Reply r = curlPost(env, srv, "/agent/report", reportBody(), deviceHeaders(e.body));
  EXPECT_EQ(r.status, 200);
  // A pending computer's report is accepted, but it gets null in place of a list of services to
  // watch.
  EXPECT_EQ(
      r.body,
      Json({{"ok", true}, {"state", "pending"}, {"watch_services", nullptr}, {"interval", 60}}));
  // The token is right and only the scheme is written in lower case. The 401 shows that "Bearer"
  // is compared with its capital letter.
  Hdrs lower = deviceHeaders(e.body);
  lower[0].second = "bearer " + e.body["token"].get<std::string>();
  const Reply refused = curlPost(env, srv, "/agent/report", reportBody(), lower);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["error"], "Gerät unbekannt oder Token ungültig – bitte neu registrieren");

  // A wrong customer key answers 403, while a wrong device token answers 401.
  EXPECT_EQ(curlPost(env, srv, "/agent/enroll", enrollBody("falsch")).status, 403);
}

// A customer whose agent key is a property of its record, in a store that approves agents at
// once, saved before any server starts.
std::string customerWithKeyProperty(PelkarEnv& env, const char* name, const char* key) {
  std::string org;
  auto store = openStore(env);
  store->Write([&](Tx& tx) {
    Obj o;
    o.Class = "Organisation";
    o.P["displayName"] = name;
    o.P["agentKey"] = key;
    // Add assigns the id, which is copied out here because the object belongs to the store and the
    // store closes when the function returns.
    org = tx.Add(std::move(o))->ID;
    // With this setting an enrolment gives "managed" at once, without the approveAgent task.
    tx.Settings()["agentApproval"] = "auto";
  });
  // Written out before the store is dropped, so that the server started afterwards finds the
  // customer.
  store->Save();
  return org;
}

TEST(AgentE2E, StoredKeyPropertyManagedReportsAndReenrolment) {
  PelkarEnv env;
  // What an earlier version left: the key as a property of the customer.
  const std::string org = customerWithKeyProperty(env, "Altkunde", "alter-schluessel-0123456");
  auto srv = std::make_unique<ServerProcess>(env);
  Console admin = Console::setup(*srv);
  const Reply e =
      curlPost(env, *srv, "/agent/enroll", enrollBody("alter-schluessel-0123456", "M-1"));
  ASSERT_EQ(e.status, 200) << e.body;
  // Managed without a task, because the store was prepared with automatic approval.
  EXPECT_EQ(e.body["state"], "managed");
  const std::string id = e.body["device_id"];

  ASSERT_EQ(curlPost(env, *srv, "/agent/report", reportBody(), deviceHeaders(e.body)).status, 200);
  const Json perf = admin.call("GET", "/api/perf?hours=1&ids=" + id);
  const Json& samples = perf[id]["samples"];
  ASSERT_FALSE(samples.empty()) << perf;
  // The sample holds the free share, 267 / 1000 = 26.7 percent, while the inventory below holds
  // the used share, 73.26 rounded to 73.3.
  EXPECT_EQ(samples.back()["v"]["disk:C:"], 26.7);
  EXPECT_EQ(admin.call("GET", "/api/objects/" + id)["p"]["inv"]["disks"][0]["pct"], 73.3);

  // The customer's key and the machine id alone do not keep the approval.
  const Reply again =
      curlPost(env, *srv, "/agent/enroll",
               {{"key", "alter-schluessel-0123456"}, {"hostname", "PC-01"}, {"machine_id", "M-1"}});
  ASSERT_EQ(again.status, 200);
  // The same id: the existing computer is taken up again and no second one is created.
  EXPECT_EQ(again.body["device_id"], id);
  // Pending although approval is automatic here. Otherwise anybody holding the customer's key
  // could take over a managed computer's place.
  EXPECT_EQ(again.body["state"], "pending");
  // The new enrolment replaces the token: the first one is refused from now on, while the new one
  // works but reports as pending.
  EXPECT_EQ(curlPost(env, *srv, "/agent/report", reportBody(), deviceHeaders(e.body)).status, 401);
  EXPECT_EQ(
      curlPost(env, *srv, "/agent/report", reportBody(), deviceHeaders(again.body)).body["state"],
      "pending");

  // The server has to be gone before the store is read, so that the file holds its final state.
  srv->signal(SIGTERM);
  ASSERT_EQ(srv->wait(), 0);
  srv.reset();
  auto store = openStore(env);
  store->Read([&](const Tx& tx) {
    // The key has moved from the customer's properties to the secrets with its value unchanged, so
    // agents already set up with it can still enrol.
    EXPECT_FALSE(tx.Get(org)->P.contains("agentKey"));
    EXPECT_EQ(tx.D().Secrets.at("agentkey:" + org), "alter-schluessel-0123456");
    // The change of state is the newest entry and holds exactly one change, so the pending report
    // sent after it added nothing to the history.
    const Hist& last = tx.Get(id)->History.back();
    EXPECT_EQ(last.What, "Agent-Status geändert");
    ASSERT_EQ(last.Changes.size(), 1u);
    EXPECT_EQ(last.Changes[0].Old, "managed");
    EXPECT_EQ(last.Changes[0].New, "pending");
  });

  // The security log, read with nothing but its documented format.
  std::string hex;
  // Two digits per byte with a leading zero, for instance 0a for 10, so that the key's text keeps
  // a fixed length as an argument of the script.
  for (unsigned char c : store->key()) hex += fmt::format("{:02x}", c);
  std::string cmd = "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/auth/seclog_check.py log " + hex;
  for (const auto& f : std::filesystem::directory_iterator(env.dataDir() + "/protokoll")) {
    cmd += " " + f.path().string();
  }
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the exit status of the command, and 0 means that the script ended without an
  // error.
  EXPECT_EQ(pclose(p), 0) << out;
  int reenrolls = 0;
  // The step past the hit is needed, because a search from the same position would find it again
  // forever.
  for (size_t at = 0; (at = out.find(" agent.reenroll", at)) != std::string::npos; ++at)
    ++reenrolls;
  // Just one, although the computer enrolled twice: the first enrolment is not a re-enrolment.
  EXPECT_EQ(reenrolls, 1) << out;
  EXPECT_NE(out.find("Kette intakt"), std::string::npos) << out;
}

// Reports that would swell the data file (a host name of 1 MiB, an "os" of 3 MiB, 100,000
// programs) are refused, and nothing of them reaches the disk; a proper report is still taken.
TEST(AgentE2E, OversizedReportsAreRefusedAndTheDataFileDoesNotGrow) {
  PelkarEnv env;
  customerWithKeyProperty(env, "Kunde", "schluessel-0123456789abc");
  auto srv = std::make_unique<ServerProcess>(env);
  const Reply e = curlPost(env, *srv, "/agent/enroll", enrollBody("schluessel-0123456789abc"));
  ASSERT_EQ(e.status, 200) << e.body;
  ASSERT_EQ(e.body["state"], "managed");
  // A proper report comes before the size is taken, so its usual data is already part of the
  // figure compared at the end.
  ASSERT_EQ(curlPost(env, *srv, "/agent/report", reportBody(), deviceHeaders(e.body)).status, 200);
  srv->signal(SIGTERM);
  ASSERT_EQ(srv->wait(), 0);
  const std::string db = env.dataDir() + "/data.enc";
  // Taken after the clean stop. The limit later allows 65,536 bytes on top. The smallest oversized
  // text, 1,048,576 hexadecimal digits, carries 524,288 random bytes and would exceed that even if
  // perfectly compressed.
  const auto saved = std::filesystem::file_size(db);

  // The device enrolled with the earlier process, so its token has to be valid after the restart
  // too.
  srv = std::make_unique<ServerProcess>(env);
  // Hexadecimal noise: kept, it would not compress away.
  const auto noise = [](size_t bytes) { return hexEncode(randomBytes(bytes / 2)); };
  Json software = Json::array();
  // 16 digits and " 1.0" make 20 characters, so the list comes to about 2 MB of text although no
  // single entry is long.
  for (int i = 0; i < 100000; ++i) software.push_back(noise(16) + " 1.0");
  // Three copies of a valid report with one thing spoilt in each, so a refusal can be put down to
  // that field alone.
  Json hugeHost = reportBody(), hugeOS = reportBody(), manyPrograms = reportBody();
  hugeHost["hostname"] = noise(1 << 20);
  hugeOS["os"] = noise(3 << 20);
  manyPrograms["inventory"] = {{"software", software}};
  for (const Json* body : {&hugeHost, &hugeOS, &manyPrograms}) {
    const Reply r = curlPost(env, *srv, "/agent/report", *body, deviceHeaders(e.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Json({{"error", "ungültige Anfrage"}}));
  }
  // The refusals must not block the device: its next proper report is taken as before.
  ASSERT_EQ(curlPost(env, *srv, "/agent/report", reportBody(), deviceHeaders(e.body)).status, 200);
  srv->signal(SIGTERM);
  ASSERT_EQ(srv->wait(), 0);
  srv.reset();

  // One more sample and heartbeat at most; any of the refused texts would be a megabyte.
  EXPECT_LT(std::filesystem::file_size(db), saved + (64 << 10));
  auto store = openStore(env);
  store->Read([&](const Tx& tx) {
    const Obj* pc = tx.Get(e.body["device_id"].get<std::string>());
    ASSERT_NE(pc, nullptr);
    // Name and system still have the values of the proper reports, so no part of a refused one was
    // applied before the refusal.
    EXPECT_EQ(pc->S("displayName"), "PC-01");
    EXPECT_EQ(pc->S("os"), "Windows 11 Pro (10.0.22631)");
    EXPECT_FALSE(pc->P.at("inv").contains("software"));
  });
}

}  // namespace
}  // namespace pelkar::testing

namespace pelkar::testing {
namespace {

// Differs from the plain report in host name and CPU load only, so the CPU monitor is the one that
// the tests drive.
Json cpuReport(double cpu) {
  Json b = reportBody();
  b["hostname"] = "HOST";
  b["cpu"] = cpu;
  return b;
}

// A managed computer's reports become a state change, an alert, its incident, and closing
// both again once the load is gone.
TEST(AgentE2E, HighLoadBecomesAnAlertAndAnIncidentAndBothClose) {
  PelkarEnv env;
  ServerProcess srv(env);
  Console admin = Console::setup(srv);
  const std::string org = admin.create("Organisation", {{"displayName", "Kunde A"}});
  const std::string key = admin.call("GET", "/api/objects/" + org)["p"]["agentKey"];
  Json enroll = enrollBody(key);
  enroll["hostname"] = "HOST";
  const Reply e = curlPost(env, srv, "/agent/enroll", enroll);
  ASSERT_EQ(e.status, 200) << e.body;
  const std::string id = e.body["device_id"];
  // Approval comes before the load, since the reports are to be judged as those of a managed
  // computer.
  admin.call("POST", "/api/objects/" + id + "/task", {{"task", "approveAgent"}});

  // Several reports in a row, because a monitor may need more than one sample before it changes
  // its state.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(curlPost(env, srv, "/agent/report", cpuReport(96), deviceHeaders(e.body)).status,
              200);
  }
  const Json health = admin.call("GET", "/api/health/" + id);
  // Five reports with the same load are one change from healthy to critical, not five events.
  ASSERT_EQ(health["events"].size(), 1u) << health;
  EXPECT_EQ(health["events"][0]["from"], "healthy");
  EXPECT_EQ(health["events"][0]["to"], "critical");
  EXPECT_EQ(health["events"][0]["context"], "cpu = 96.0 %");
  bool shown = false;
  for (const Json& cat : health["tree"]["children"]) {
    // A category need not have children; without the second test, indexing a missing key on this
    // constant object would not be valid.
    if (cat["key"] != "cat:performance" || !cat.contains("children")) continue;
    for (const Json& n : cat["children"])
      shown |= n["key"] == "mon.cpu|" && n["state"] == "critical";
  }
  EXPECT_TRUE(shown) << health;

  const Json alerts = admin.call("GET", "/api/query?class=Alert");
  ASSERT_EQ(alerts.size(), 1u) << alerts;
  const std::string alertID = alerts[0]["id"];
  Json alert = admin.call("GET", "/api/objects/" + alertID);
  EXPECT_EQ(alert["p"]["displayName"], "Gesamte CPU-Auslastung");
  EXPECT_EQ(alert["p"]["severity"], "critical");
  // In this test "248" is the state of an alert that is still open and "255" that of a closed one.
  EXPECT_EQ(alert["p"]["resolutionState"], "248");
  const Json incs = admin.call("GET", "/api/query?class=Incident");
  ASSERT_EQ(incs.size(), 1u) << incs;
  const std::string incID = incs[0]["id"];
  Json inc = admin.call("GET", "/api/objects/" + incID);
  EXPECT_EQ(inc["p"]["title"], "Gesamte CPU-Auslastung – HOST");
  EXPECT_EQ(inc["p"]["source"], "src.om");
  EXPECT_EQ(inc["p"]["urgency"], "1");
  // dump() gives the JSON text, so a number is required here: a string would come out with its
  // quotes. Urgency, by contrast, is stored as a string.
  EXPECT_EQ(inc["p"]["priority"].dump(), "4");
  // The incident was raised without a person, so it is followed through its relation to the
  // account that stands in as affected user.
  const Json user =
      admin.call("GET", "/api/objects/" + inc["r"]["affectedUser"][0]["id"].get<std::string>());
  EXPECT_EQ(user["p"]["userName"], "ueberwachung");

  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(curlPost(env, srv, "/agent/report", cpuReport(10), deviceHeaders(e.body)).status,
              200);
  }
  alert = admin.call("GET", "/api/objects/" + alertID);
  EXPECT_EQ(alert["p"]["resolutionState"], "255");
  // Counted over the whole history: further healthy reports after the recovery must not close the
  // alert again.
  int closings = 0;
  for (const Json& h : alert["history"])
    closings += h["what"] == "Automatisch aufgelöst (Monitor wieder fehlerfrei)";
  EXPECT_EQ(closings, 1);
  inc = admin.call("GET", "/api/objects/" + incID);
  EXPECT_EQ(inc["p"]["status"], "Closed");
  EXPECT_EQ(inc["p"]["resolutionCategory"], "res.auto");
  EXPECT_EQ(inc["p"]["resolutionDescription"],
            "Die Warnung wurde geschlossen: Gesamte CPU-Auslastung");
  EXPECT_TRUE(inc["p"]["resolvedDate"].is_string());
  bool logged = false;
  for (const Json& l : inc["log"]) logged |= l["kind"] == "status" && l["text"] == "Geschlossen";
  EXPECT_TRUE(logged) << inc["log"];

  // Closing a monitoring incident by its task closes the alert, unless the connector is told
  // to leave alerts alone.
  for (const bool resolve : {true, false}) {
    SCOPED_TRACE(resolve ? "resolveAlert" : "no resolveAlert");
    admin.call("PATCH", "/api/objects/con.om", {{"props", {{"resolveAlert", resolve}}}});
    // Five low values, then five high ones. The low ones matter in the second pass: the first ends
    // at 96 with its alert closed by the task, so the monitor must become healthy before a new
    // rise can raise a new alert.
    for (double cpu : {10, 10, 10, 10, 10, 96, 96, 96, 96, 96}) {
      ASSERT_EQ(curlPost(env, srv, "/agent/report", cpuReport(cpu), deviceHeaders(e.body)).status,
                200);
    }
    std::string open, openInc;
    for (const Json& a : admin.call("GET", "/api/query?class=Alert")) {
      const Json full = admin.call("GET", "/api/objects/" + a["id"].get<std::string>());
      // The alerts of earlier rounds are closed by now, so the one in state "248" is the alert
      // just raised, and its relation leads to its incident.
      if (full["p"]["resolutionState"] != "248") continue;
      open = a["id"];
      openInc = full["r"]["incident"][0]["id"];
    }
    ASSERT_FALSE(open.empty());
    EXPECT_EQ(admin.call("POST", "/api/objects/" + openInc + "/task",
                         {{"task", "setStatus"}, {"args", {{"status", "Closed"}}}}),
              Json({{"ok", true}}));
    alert = admin.call("GET", "/api/objects/" + open);
    // A reference into alert, so it holds only until alert is assigned again in the next pass.
    const Json& last = alert["history"].back();
    if (resolve) {
      EXPECT_EQ(alert["p"]["resolutionState"], "255");
      EXPECT_EQ(last["what"], "Warnung geschlossen");
      EXPECT_EQ(last["by"], "Warnungs-Connector");
    } else {
      // The incident was closed all the same; only the alert stays open when the connector is told
      // to leave it.
      EXPECT_EQ(alert["p"]["resolutionState"], "248");
    }
  }

  // The seeded mail to the affected user follows an incident into "Closed"; the monitoring
  // account has no address, so its incidents send nothing.
  const std::string ben = admin.create(
      "User", {{"displayName", "Ben Nutzer"}, {"userName", "ben"}, {"email", "ben@example.test"}});
  const std::string benInc = admin.create(
      "Incident",
      {{"title", "Drucker im Büro"}, {"classification", "cls.print"}, {"affectedUser", ben}});
  admin.call("POST", "/api/objects/" + benInc + "/task",
             {{"task", "setStatus"}, {"args", {{"status", "Closed"}}}});
  // The outbox may hold other mails, for example about the new incident, so only those with the
  // subject of a resolution are kept.
  std::vector<Json> resolved;
  for (const Json& rec : admin.call("GET", "/api/outbox")) {
    if (rec["subject"].get<std::string>().find("Ihr Anliegen wurde gelöst") != std::string::npos)
      resolved.push_back(rec);
  }
  // Three monitoring incidents were closed before this one. A single mail therefore also proves
  // that none was sent for them.
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["to"], Json::array({"ben@example.test"}));
  EXPECT_NE(resolved[0]["subject"].get<std::string>().find("Drucker im Büro"), std::string::npos);
}

}  // namespace
}  // namespace pelkar::testing
