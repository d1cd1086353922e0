// The agent program (`pelkar agent run`) against the real server: enrolment with the
// customer's key from the environment, the state file it leaves, and the first report of the
// computer once it is approved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Runs the agent as a child process against a live server and checks its exit code and output, its
// state file and what the server then holds. The key is needed for enrolment only: it travels in
// AGENT_KEY, and later runs live on the state file. Since a child inherits the test's environment,
// variables are set before a run and cleared or restored afterwards. The helper here supplies the
// system name that the reported "os" must begin with, or an empty string if the file or the entry
// is missing.
std::string osRelease() {
  std::ifstream in("/etc/os-release");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("PRETTY_NAME=", 0) == 0) {
      // The prefix PRETTY_NAME= has 12 characters, so an entry PRETTY_NAME="Linux X" leaves "Linux
      // X" with its quotes, and the next line strips them. The size test there keeps a lone quote
      // from making size() - 2 wrap around.
      std::string v = l.substr(12);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

TEST(AgentProgram, EnrolsReportsAndReportsManagedOnceApproved) {
  PelkarEnv env;
  auto srv = std::make_unique<ServerProcess>(env);
  HttpReply setup = srv->request("POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
                                 R"({"name":"Erika Muster","userName":"erika","password":")" +
                                     kTestPassword + R"(","company":"Muster GmbH"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::vector<std::pair<std::string, std::string>> console = {
      {"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sidOf(setup)}};
  const HttpReply org = srv->request("POST", "/api/objects", console,
                                     R"({"class":"Organisation","props":{"displayName":"Kunde"}})");
  ASSERT_EQ(org.status, 200) << org.body;
  const std::string orgID = parseJson(org.body)["id"];
  const std::string key =
      parseJson(srv->request("GET", "/api/objects/" + orgID, console).body)["p"]["agentKey"];
  ASSERT_FALSE(key.empty());

  // Nothing in this test creates the directory. It is left to the agent, and its mode is checked
  // below.
  const std::string dir = env.root() + "/agent";
  const std::string state = dir + "/a.json";
  const std::string server = "http://" + srv->address();
  ::setenv("AGENT_KEY", key.c_str(), 1);
  // The key is passed by environment, not by argument. --once makes the agent send one report and
  // exit, so the run can be waited for.
  const CommandResult first =
      env.run({"agent", "run", "--server", server, "--once", "--state", state});
  ::unsetenv("AGENT_KEY");
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  // The whole output is compared, so one more line would fail the test. The state is still pending
  // because nobody has approved the computer yet.
  EXPECT_EQ(first.out,
            "Computer angemeldet. Er erscheint in der Konsole unter Verwaltung › Geräteverwaltung "
            "› Ausstehende Verwaltung und muss dort genehmigt werden.\n"
            "Meldung gesendet (Status: pending).\n");

  struct stat sb {};
  ASSERT_EQ(::stat(state.c_str(), &sb), 0);
  // The mask drops the file type bits and keeps the permissions: the state file holds the token,
  // so only its owner may read it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  const std::string text = readFile(state);
  // The customer's key must not be left on the computer; the file carries the device's own token
  // instead.
  EXPECT_EQ(text.find(key), std::string::npos);
  const Json st = parseJson(text);
  EXPECT_EQ(st["server"], server);
  const std::string id = st["device_id"];
  EXPECT_EQ(st["token"].get<std::string>().size(), 43u);
  // Printing the parsed text again must give the same bytes, which covers the indent and the
  // closing newline.
  EXPECT_EQ(text, st.dump(2) + "\n");  // two-blank indent

  const Json pc = parseJson(srv->request("GET", "/api/objects/" + id, console).body);
  // rfind with position 0 matches only at the start, so this asks whether "os" begins with the
  // system name followed by " (".
  EXPECT_EQ(pc["p"]["os"].get<std::string>().rfind(osRelease() + " (", 0), 0u) << pc["p"]["os"];

  // The technician approves the computer in the console.
  std::vector<std::pair<std::string, std::string>> task = console;
  task.emplace_back("Content-Type", "application/json");
  const HttpReply approved =
      srv->request("POST", "/api/objects/" + id + "/task", task, R"({"task":"approveAgent"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  // No server and no key this time: both the address and the token come from the state file.
  // Leaving out the word "run" must work as well.
  const CommandResult second = env.run({"agent", "--once", "--state", state});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.out, "Meldung gesendet (Status: managed).\n");

  const Json managed = parseJson(srv->request("GET", "/api/objects/" + id, console).body);
  bool root = false;
  // The defaults turn a missing inventory into an empty list, so the test then fails at the check
  // of the root mount with the object printed, not with an exception.
  const Json inv = managed.value("p", Json::object()).value("inv", Json::object());
  for (const Json& d : inv.value("disks", Json::array()))
    root = root || d.value("mount", "") == "/";
  EXPECT_TRUE(root) << managed;

  // The state file belongs to the server it was enrolled with. Another address counts as not
  // enrolled, and with AGENT_KEY cleared there is no key to enrol with, so the expected error
  // speaks of the key and not of a failed connection.
  const CommandResult other =
      env.run({"agent", "--once", "--server", "http://127.0.0.1:9", "--state", state});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_NE(other.err.find("Agent: Computer ist noch nicht angemeldet – bitte --key angeben"),
            std::string::npos)
      << other.err;
}

// A stopped service that a monitor watches: its alert and incident outlive restarts of the
// agent, whose first report after each start names the service again.
TEST(AgentProgram, AServiceAlertStaysOpenAcrossAgentRestarts) {
  PelkarEnv env;
  ServerProcess srv(env);
  HttpReply setup = srv.request("POST", "/api/setup", {{"X-Requested-With", "Pelkar"}},
                                R"({"name":"Erika Muster","userName":"erika","password":")" +
                                    kTestPassword + R"(","company":"Muster GmbH"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::vector<std::pair<std::string, std::string>> console = {
      {"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sidOf(setup)}};
  // These helpers return a value, and gtest's ASSERT macros work only in functions returning void,
  // hence EXPECT.
  auto get = [&](const std::string& path) {
    const HttpReply r = srv.request("GET", path, console);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return parseJson(r.body);
  };
  auto post = [&](const std::string& path, const Json& body) {
    const HttpReply r = srv.request("POST", path, console, body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return parseJson(r.body);
  };
  const std::string orgID = post(
      "/api/objects", {{"class", "Organisation"}, {"props", {{"displayName", "Kunde"}}}})["id"];
  const std::string key = get("/api/objects/" + orgID)["p"]["agentKey"];
  // With samples at 1, the first report that names the stopped service must be enough to raise the
  // alert.
  post("/api/objects", {{"class", "Monitor"},
                        {"props",
                         {{"displayName", "Zeitplandienst"},
                          {"serviceName", "cron.service"},
                          {"samples", 1},
                          {"enabled", true},
                          {"generateAlert", "critical"},
                          {"autoResolve", true}}}});

  // The machine's service manager, as the agent asks it: the service is loaded and stopped.
  const std::string bin = env.root() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/systemctl") << "#!/bin/sh\n"
                                       "printf 'Id=cron.service\\nDescription=Zeitplandienst\\n"
                                       "LoadState=loaded\\nActiveState=inactive\\n'\n";
  ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
  struct PathGuard {
    std::string old = std::getenv("PATH");
    ~PathGuard() { ::setenv("PATH", old.c_str(), 1); }
  } guard;
  ::setenv("PATH", (bin + ":" + guard.old).c_str(), 1);
  const std::string state = env.root() + "/agent/a.json";
  auto runAgent = [&] {
    const CommandResult r = env.run({"agent", "--once", "--state", state});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  };
  ::setenv("AGENT_KEY", key.c_str(), 1);
  const CommandResult first =
      env.run({"agent", "--once", "--server", "http://" + srv.address(), "--state", state});
  ::unsetenv("AGENT_KEY");
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string id = parseJson(readFile(state))["device_id"];
  // Approved before the next run, as only a managed computer is given the services to watch.
  post("/api/objects/" + id + "/task", {{"task", "approveAgent"}});

  // The service's alerts (closed ones too) and the open incidents made from them; the real
  // machine's load and disks may raise alerts of their own beside them.
  struct Open {
    std::vector<std::string> alerts, incidents;
    // Counts closed alerts too. An alert that was closed and raised again would leave one open id
    // but a count of two.
    size_t allAlerts = 0;
  };
  // The query only supplies ids; source and state are read from the full object. Alerts from other
  // sources are skipped, and incidents count only if their first linked alert is one of ours.
  auto open = [&] {
    Open o;
    std::set<std::string> ours;
    for (const Json& a : get("/api/query?class=Alert")) {
      const std::string aid = a["id"];
      const Json full = get("/api/objects/" + aid);
      if (full["p"].value("source", "") != "cron.service") continue;
      ++o.allAlerts;
      // Stored before the state is looked at, so an open incident is still found when its alert
      // has already been closed.
      ours.insert(aid);
      if (full["p"]["resolutionState"] != "255") o.alerts.push_back(aid);
    }
    for (const Json& i : get("/api/query?class=Incident")) {
      const Json full = get("/api/objects/" + i["id"].get<std::string>());
      // An incident without a linked alert gives the empty default, which is not among the ids,
      // and is passed over.
      if (!ours.count(full.value(Json::json_pointer("/r/alert/0/id"), std::string()))) continue;
      if (full["p"]["status"] != "Closed") o.incidents.push_back(i["id"]);
    }
    return o;
  };

  // Managed now: the first report learns the watch list, the next names the stopped service.
  runAgent();
  EXPECT_TRUE(open().alerts.empty());
  struct stat sb {};
  ASSERT_EQ(::stat(state.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The list must be on disk after the run, because the next run is a new process and knows only
  // what the file says.
  EXPECT_EQ(parseJson(readFile(state))["watch_services"], Json({"cron.service"}));
  runAgent();
  const Open raised = open();
  ASSERT_EQ(raised.alerts.size(), 1u);
  ASSERT_EQ(raised.incidents.size(), 1u);

  // Restarted twice with the service still stopped, once from a state file an earlier agent
  // wrote without the watch list: nothing closes, nothing is raised twice.
  runAgent();
  Json st = parseJson(readFile(state));
  // Without the list the agent cannot know at its start which service to name. The alert must not
  // be taken as resolved because of that.
  st.erase("watch_services");
  std::ofstream(state) << st.dump(2) << "\n";
  runAgent();
  const Open after = open();
  // The ids are compared, not just the number: a closed alert replaced by a new one would differ
  // here.
  EXPECT_EQ(after.alerts, raised.alerts);
  EXPECT_EQ(after.incidents, raised.incidents);
  EXPECT_EQ(after.allAlerts, 1u);
  const Json alert = get("/api/objects/" + raised.alerts[0]);
  // An automatic closing would leave this entry in the history even if the alert looked open again
  // afterwards.
  for (const Json& h : alert["history"]) {
    EXPECT_NE(h["what"], "Automatisch aufgelöst (Monitor wieder fehlerfrei)") << alert;
  }
  runAgent();
  const Json services = get("/api/objects/" + id)["p"]["inv"]["services"];
  EXPECT_EQ(
      services,
      Json::array(
          {{{"name", "cron.service"}, {"display", "Zeitplandienst"}, {"status", "Stopped"}}}));
  EXPECT_EQ(open().alerts, raised.alerts);
}

// Needs no server: an unknown word after "agent" must end with code 2 and the usage on standard
// output.
TEST(AgentProgram, UnknownSubWordPrintsTheUsage) {
  PelkarEnv env;
  const CommandResult r = env.run({"agent", "frob"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("agent install --server URL --key SCHLÜSSEL"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelkar::testing
