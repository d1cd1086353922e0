// The agent program against a scripted python3 stand-in of the server on loopback: start-up
// checks, buffering of undelivered rounds, the end on 401, the helper start, installation into
// a temp root with the systemctl calls recorded, the log's size rule and the install line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/install_line.h"
#include "agent/program.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

class FakeCollector : public agentCollector {
 public:
  Inventory inventory() override {
    Inventory i;
    i.cores = 4;
    return i;
  }
  std::string machineID() override { return "m-1"; }
  std::string osName() override { return "Debian GNU/Linux 12 (bookworm) (6.1.0)"; }
  LoadSample sample() override { return {12.34, 56.78, {{"/", 1000, 250, 75.0}}}; }
  // Every watched service is found, stopped.
  std::vector<Service> services(const std::vector<std::string>& names) override {
    std::vector<Service> out;
    for (const std::string& n : names) out.push_back({n, "Dienst " + n, "Stopped"});
    return out;
  }
};

// A python3 server on 127.0.0.1 that prints its port first; stopped when the test ends.
class PyServer {
 public:
  explicit PyServer(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>("python3")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    url_ = "http://127.0.0.1:" + line;
  }
  ~PyServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  pid_t pid_ = -1;
};

// Writes the plan and returns its path, closed before the server reads it.
std::string planFile(const TempDir& dir, const Json& plan) {
  const std::string path = dir.file("plan.json");
  std::ofstream(path) << plan.dump();
  return path;
}

// The scripted stand-in of the agent endpoints.
class FakeServer {
 public:
  FakeServer(const TempDir& dir, const Json& plan, const std::vector<std::string>& tls = {})
      : record_(dir.file("record.jsonl")), srv_(args(dir, plan, tls)) {}
  const std::string& url() const { return srv_.url(); }
  std::string httpsURL() const { return "https" + srv_.url().substr(4); }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) out.push_back(parseJson(l));
    return out;
  }

 private:
  std::vector<std::string> args(const TempDir& dir, const Json& plan,
                                const std::vector<std::string>& tls) const {
    std::vector<std::string> a = {
        std::string(PELKAR_SOURCE_DIR) + "/tests/agent/fake_agent_server.py", planFile(dir, plan),
        record_};
    a.insert(a.end(), tls.begin(), tls.end());
    return a;
  }
  std::string record_;
  PyServer srv_;
};

Json ok(const std::string& state, const Json& extra = Json::object()) {
  Json b = {{"ok", true}, {"state", state}, {"watch_services", nullptr}, {"interval", 60}};
  b.update(extra);
  return {{"status", 200}, {"body", b}};
}

// Places inside a temp root, a recorded log, and a loop that runs `rounds` rounds.
struct Harness {
  TempDir dir;
  AgentPlaces places;
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> systemctl;
  int rounds = 1;

  Harness() {
    places.agentDir = dir.file("var/Agent");
    places.programDir = dir.file("opt/pelkar-agent");
    ::mkdir(dir.file("units").c_str(), 0755);
    places.unit.unitDir = dir.file("units");
    places.unit.run = [this](const std::vector<std::string>& argv) {
      systemctl.push_back(argv);
      return ProcessResult{0, "", ""};
    };
    places.log = [this](std::string_view l) { logs.emplace_back(l); };
    places.sleep = [this](std::chrono::nanoseconds) { return --rounds > 0; };
    places.collector = [] { return std::make_unique<FakeCollector>(); };
  }
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    return runAgentCmd(args, places, in, {});
  }
  std::string log() const {
    std::string all;
    for (const std::string& l : logs) all += l + "\n";
    return all;
  }
};

TEST(AgentStart, AddressChecksComeBeforeAnyRequest) {
  struct Case {
    std::string server, error;
  } cases[] = {
      {"", "--server fehlt"},
      {"ftp://x", "Server-Adresse ungültig: ftp://x"},
      {"http://203.0.113.7",
       "unverschlüsselte Verbindung zu 203.0.113.7 abgelehnt – bitte https:// verwenden "
       "(selbstsigniert: mit --ca)"},
      {"http://example.org:8080/",
       "unverschlüsselte Verbindung zu example.org:8080 abgelehnt – bitte https:// verwenden "
       "(selbstsigniert: mit --ca)"},
      // Past the address check; without a key nothing is sent.
      {"http://10.1.2.3:8080", "Computer ist noch nicht angemeldet – bitte --key angeben"},
      {"https://pelkar.example.org", "Computer ist noch nicht angemeldet – bitte --key angeben"},
  };
  for (const Case& c : cases) {
    Harness h;
    agent a(h.dir.file("a.json"), std::make_unique<FakeCollector>(), h.places);
    try {
      a.init(c.server, "", "");
      ADD_FAILURE() << c.server;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.server;
    }
  }
}

TEST(AgentStart, PrivateHosts) {
  struct Case {
    std::string host;
    bool priv;
  } cases[] = {{"localhost", true},       {"127.0.0.1", true},         {"10.1.2.3", true},
               {"172.16.0.1", true},      {"172.31.255.255", true},    {"172.32.0.1", false},
               {"192.168.10.1", true},    {"192.169.0.1", false},      {"::1", true},
               {"fd12::1", true},         {"fe80::1", false},          {"203.0.113.7", false},
               {"pelkar.example", false}, {"localhost.example", false}};
  for (const Case& c : cases) EXPECT_EQ(isPrivateHost(c.host), c.priv) << c.host;
}

// A self-signed server is trusted through --ca only, on top of the system's roots.
TEST(AgentStart, SelfSignedServerWithCa) {
  Harness h;
  const std::string cert = h.dir.file("cert.pem"), key = h.dir.file("key.pem");
  ASSERT_EQ(testing::runTool("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=pelkar "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             key + "' -out '" + cert + "'")
                .status,
            0);
  FakeServer srv(h.dir, Json::object(), {cert, key});
  {
    agent a(h.dir.file("a.json"), std::make_unique<FakeCollector>(), h.places);
    try {
      a.init(srv.httpsURL(), "K", "");
      ADD_FAILURE() << "an unknown certificate was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Server nicht erreichbar: ", 0), 0u) << e.what();
    }
  }
  agent a(h.dir.file("a.json"), std::make_unique<FakeCollector>(), h.places);
  a.init(srv.httpsURL(), "K", cert);
  EXPECT_EQ(a.st().device_id, "0123456789abcdef0123");
  EXPECT_EQ(a.st().ca, cert);
}

TEST(AgentCommand, SubWordsAndStartErrors) {
  Harness h;
  EXPECT_EQ(h.run({"frob"}), 2);
  EXPECT_EQ(h.run({"--state", h.dir.file("a.json"), "--once"}), 1);
  EXPECT_EQ(h.log(), "Agent: --server fehlt\n");
  // Asking for help runs nothing.
  h.logs.clear();
  EXPECT_EQ(h.run({"run", "--help", "--state", h.dir.file("a.json")}), 0);
  EXPECT_EQ(h.run({"-h"}), 0);
  EXPECT_EQ(h.log(), "");
}

// The watch list outlives the process: a restarted agent's first report carries the watched
// services, and a list the server clears leaves the file.
TEST(AgentLoop, WatchListSurvivesARestart) {
  Harness h;
  const Json watch = {{"watch_services", {"cron.service"}}};
  FakeServer srv(h.dir, {{"report", {ok("managed", watch), ok("managed", watch), ok("managed")}}});
  const std::string state = h.dir.file("s/a.json");
  EXPECT_EQ(h.run({"--server", srv.url(), "--key", "K", "--state", state, "--once"}), 0);
  struct stat sb {};
  ASSERT_EQ(::stat(state.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(parseJson(readFile(state))["watch_services"], Json({"cron.service"}));

  EXPECT_EQ(h.run({"--state", state, "--once"}), 0);
  EXPECT_EQ(h.run({"--state", state, "--once"}), 0);
  const std::vector<Json> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["body"]["services"], Json::array());
  const Json want = Json::array(
      {{{"name", "cron.service"}, {"display", "Dienst cron.service"}, {"status", "Stopped"}}});
  EXPECT_EQ(reqs[2]["body"]["services"], want);
  EXPECT_EQ(reqs[3]["body"]["services"], want);
  const Json st = parseJson(readFile(state));
  EXPECT_FALSE(st.contains("watch_services")) << st;
  EXPECT_EQ(st["device_id"], "0123456789abcdef0123");
}

TEST(AgentLoop, FailedRoundsRideAlongBuffered) {
  Harness h;
  FakeServer srv(h.dir, {{"report", {{{"status", 500}}, ok("pending")}}});
  h.rounds = 2;
  EXPECT_EQ(h.run({"--server", srv.url() + "/", "--key", "K", "--state", h.dir.file("s/a.json")}),
            0);
  EXPECT_NE(h.log().find("Server antwortet 500"), std::string::npos) << h.log();
  const std::vector<Json> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["body"]["key"], "K");
  EXPECT_EQ(reqs[1]["auth"], "Bearer " + std::string(43, 'T'));
  EXPECT_EQ(reqs[1]["device"], "0123456789abcdef0123");
  const Json& b = reqs[2]["body"]["buffered"];
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["v"], Json({{"cpu", 12.3}, {"mem", 56.8}, {"disk:/", 25}}));
  // Not managed yet: every round carries an inventory.
  EXPECT_TRUE(reqs[2]["body"].contains("inventory"));
  // The key never reaches the state file.
  const std::string state = readFile(h.dir.file("s/a.json"));
  EXPECT_EQ(state.find("\"K\""), std::string::npos);
  EXPECT_NE(state.find("\n  \"server\": \"" + srv.url() + "\""), std::string::npos) << state;
}

TEST(AgentLoop, BufferKeepsTheNewest1440) {
  Harness h;
  FakeServer srv(h.dir, {{"report", {{{"status", 503}, {"times", 1441}}, ok("managed")}}});
  int64_t t = 1'700'000'000'000'000'000;
  h.places.nowNs = [&t] { return t += 30'000'000'000; };
  h.rounds = 1442;
  EXPECT_EQ(h.run({"--server", srv.url(), "--key", "K", "--state", h.dir.file("a.json")}), 0);
  const std::vector<Json> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1443u);
  EXPECT_EQ(reqs[1441]["buffered"], 1440);
  const Json& last = reqs.back()["body"]["buffered"];
  ASSERT_EQ(last.size(), 1440u);
  // The oldest round (the first) is the one dropped.
  EXPECT_EQ(last[0]["t"], 1'700'000'000 + 90);
}

// Pending: every round carries an inventory; once managed, one, then the next after 6 hours.
TEST(AgentLoop, InventoryEverySixHoursOnceManaged) {
  Harness h;
  FakeServer srv(h.dir, {{"report", {ok("pending"), ok("managed")}}});
  int64_t t = 0;
  const int64_t hour = 3'600'000'000'000;
  h.places.nowNs = [&t, hour] { return t += 2 * hour; };  // two readings a round: 4 h apart
  h.rounds = 4;
  EXPECT_EQ(h.run({"--server", srv.url(), "--key", "K", "--state", h.dir.file("a.json")}), 0);
  const std::vector<Json> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<bool> inv;
  for (size_t i = 1; i < reqs.size(); ++i) inv.push_back(reqs[i]["body"].contains("inventory"));
  EXPECT_EQ(inv, (std::vector<bool>{true, true, false, true}));
}

TEST(AgentLoop, ForgottenComputerEndsWithCode3) {
  Harness h;
  FakeServer srv(h.dir, {{"report", {{{"status", 401}}}}});
  h.rounds = 5;
  EXPECT_EQ(h.run({"--server", srv.url(), "--key", "K", "--state", h.dir.file("a.json")}), 3);
  EXPECT_NE(
      h.log().find("Der Server kennt diesen Computer nicht mehr. Bitte mit --key neu anmelden."),
      std::string::npos);
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST(AgentLoop, OneHelperPerSessionTokenOnItsInput) {
  Harness h;
  const std::string seen = h.dir.file("helper.txt");
  const std::string exe = h.dir.file("helper.sh");
  std::ofstream(exe) << "#!/bin/sh\n{ echo \"ARGS $*\"; read -r t; echo \"IN $t\"; } >> '" << seen
                     << "'\n";
  ::chmod(exe.c_str(), 0755);
  h.places.exe = exe;
  const Json remote = {{"remote", {{"sid", "S1"}, {"token", "geheim-123"}, {"tech", "Tom"}}}};
  FakeServer srv(h.dir, {{"report", {ok("managed", remote)}}});
  h.rounds = 2;
  EXPECT_EQ(h.run({"--server", srv.url(), "--key", "K", "--state", h.dir.file("a.json")}), 0);
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       got.find("IN ") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(seen);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Every start is logged before it happens, and the run is over: one line, one helper.
  const std::string log = h.log();
  size_t starts = 0;
  for (size_t at = log.find("Hilfe-Programm wird gestartet"); at != std::string::npos;
       at = log.find("Hilfe-Programm wird gestartet", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(got, "ARGS hilfe --server " + srv.url() + " --sid S1 --token -\nIN geheim-123\n");
  EXPECT_NE(h.log().find("Sitzung S1"), std::string::npos);
  EXPECT_EQ(h.log().find("geheim-123"), std::string::npos);
}

TEST(AgentLog, OnlyALogPastFiveMiBIsEmptied) {
  for (const off_t size : {off_t(5242881), off_t(5242880)}) {
    TempDir dir;
    const std::string path = dir.file("agent.log");
    ASSERT_EQ(::truncate((std::ofstream(path), path).c_str(), size), 0);
    const int fd = openAgentLog(dir.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    EXPECT_EQ(sb.st_size, size > 5242880 ? 2 : size + 2) << size;
  }
}

TEST(AgentInstall, IntoATempRoot) {
  Harness h;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(h.run({"install", "--server", "http://127.0.0.1:1"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Installation fehlgeschlagen: --server und --key angeben\n");
  FakeServer srv(h.dir, Json::object());
  const std::string ca = h.dir.file("my-ca.pem");
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  const std::string exe = h.dir.file("pelkar");
  std::ofstream(exe) << "program bytes";
  h.places.exe = exe;
  EXPECT_EQ(h.run({"install", "--server", srv.url(), "--key", "-", "--ca", ca}, "KEY-1\n"), 0);

  const std::string target = h.places.programDir + "/pelkar-agent";
  EXPECT_EQ(readFile(target), "program bytes");
  struct stat sb {};
  ::stat(target.c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ::stat((h.places.programDir + "/server-ca.pem").c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  const Json st = parseJson(readFile(h.places.agentDir + "/agent.json"));
  EXPECT_EQ(st["ca"], h.places.programDir + "/server-ca.pem");
  EXPECT_EQ(srv.requests().at(0)["body"]["key"], "KEY-1");
  using V = std::vector<std::string>;
  EXPECT_EQ(h.systemctl, (std::vector<V>{{"systemctl", "stop", "pelkar-agent.service"},
                                         {"systemctl", "daemon-reload"},
                                         {"systemctl", "enable", "pelkar-agent.service"},
                                         {"systemctl", "start", "pelkar-agent.service"}}));
  const std::string unit = readFile(h.places.unit.path());
  EXPECT_NE(unit.find("ExecStart=\"" + target + "\" agent run\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("KEY-1"), std::string::npos);
  EXPECT_EQ(unit.find(std::string(43, 'T')), std::string::npos);

  // From the installed program: nothing stopped, nothing copied.
  h.systemctl.clear();
  h.places.exe = target;
  EXPECT_EQ(h.run({"install", "--server", srv.url(), "--key", "KEY-1"}), 0);
  EXPECT_EQ(h.systemctl.front(), (V{"systemctl", "daemon-reload"}));

  h.systemctl.clear();
  EXPECT_EQ(h.run({"uninstall"}), 0);
  EXPECT_EQ(h.systemctl, (std::vector<V>{{"systemctl", "stop", "pelkar-agent.service"},
                                         {"systemctl", "disable", "pelkar-agent.service"},
                                         {"systemctl", "daemon-reload"}}));
  EXPECT_NE(::access(h.places.unit.path().c_str(), F_OK), 0);
  EXPECT_NE(::access((h.places.agentDir + "/agent.json").c_str(), F_OK), 0);
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
}

TEST(AgentInstall, UninstallWithoutAUnitKeepsTheState) {
  Harness h;
  ::mkdir(h.dir.file("var").c_str(), 0755);
  ::mkdir(h.places.agentDir.c_str(), 0700);
  std::ofstream(h.places.agentDir + "/agent.json") << "{}";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(h.run({"uninstall"}), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Deinstallation fehlgeschlagen: ", 0), 0u) << out;
  EXPECT_EQ(::access((h.places.agentDir + "/agent.json").c_str(), F_OK), 0);
}

// The dialog's line under bash: a download with other bytes stops at the digest check, the
// right bytes reach "agent install" with the key on standard input.
TEST(AgentInstallLine, RunsOnlyTheProgramWithTheDigest) {
  TempDir dir;
  const std::string program = "#!/bin/sh\necho \"RAN $*\" >> '" + dir.file("ran.txt") +
                              "'\nread -r k; echo \"KEY $k\" >> '" + dir.file("ran.txt") + "'\n";
  ::mkdir(dir.file("www").c_str(), 0755);
  ::mkdir(dir.file("www/download").c_str(), 0755);
  ::mkdir(dir.file("bin").c_str(), 0755);
  // sudo stands in for itself: it runs its arguments.
  std::ofstream(dir.file("bin/sudo")) << "#!/bin/sh\nexec \"$@\"\n";
  ::chmod(dir.file("bin/sudo").c_str(), 0755);
  const std::string digest = sha256Hex(program);
  for (const bool altered : {true, false}) {
    std::ofstream(dir.file("www/download/agent")) << program << (altered ? "rm -rf /\n" : "");
    testing::runTool("rm -f '" + dir.file("ran.txt") + "'");
    const std::string serve = dir.file("serve.py");
    std::ofstream(serve) << "import functools, http.server, sys\n"
                            "h = functools.partial(http.server.SimpleHTTPRequestHandler, "
                            "directory=sys.argv[1])\n"
                            "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
                            "print(s.server_address[1], flush=True)\n"
                            "s.serve_forever()\n";
    PyServer web({serve, dir.file("www")});
    const std::string& server = web.url();
    const std::string line = agentInstallLine(server, "KEY 'x'", digest);
    std::ofstream(dir.file("line.sh")) << line << "\n";
    const testing::ToolResult r =
        testing::runTool("PATH='" + dir.file("bin") + "':$PATH bash '" + dir.file("line.sh") + "'");
    if (altered) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;
      EXPECT_NE(::access(dir.file("ran.txt").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      std::string ran = readFile(dir.file("ran.txt"));
      EXPECT_EQ(ran, "RAN agent install --server " + server + " --key -\nKEY KEY 'x'\n");
    }
  }
}

}  // namespace
}  // namespace pelkar
