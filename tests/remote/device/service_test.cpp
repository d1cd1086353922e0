// The device service's install, uninstall and program replacement against a temp unit folder
// and a runner that records every systemctl call and answers "is-active" from a script; the
// unit text through systemd-analyze verify; the worker launch with a runner that answers for
// logind; the first install's enrolment at the gateway role, started as a server of its own.
// Nothing here reaches the machine's systemd.
#include "remote/device/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/signed_request.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "platform/executable.h"
#include "remote/device/agent_link.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// A file with its folders.
void putFile(const std::string& path, std::string_view data, mode_t mode) {
  realFS().createDirs(dirName(path), 0755);
  writeFileAtomic(path, data, mode);
}

// One install's world: program, unit and configuration folders in a temp folder.
struct SvcWorld {
  testing::TempDir t;
  Calls calls;
  std::deque<std::string> activeStates;  // answers of "is-active"; "inactive" when empty
  std::vector<std::chrono::milliseconds> slept;
  std::ostringstream out;
  agentHost host;
  agentOpts opts;

  SvcWorld() {
    realFS().createDirs(t.file("units"), 0755);
    host.programDir = t.file("opt/tolvi-fernwartung");
    host.unit.unitDir = t.file("units");
    host.unit.run = [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      ProcessResult r{.exitCode = 0};
      if (argv.size() > 1 && argv[1] == "is-active") {
        r.output = activeStates.empty() ? "inactive\n" : activeStates.front() + "\n";
        if (!activeStates.empty()) activeStates.pop_front();
        r.exitCode = r.output == "active\n" ? 0 : 3;
      }
      return r;
    };
    host.isAdmin = [] { return true; };
    host.self = t.file("download/pelkar-neu");
    putFile(host.self, "#!/bin/sh\necho neu\n", 0700);
    host.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    host.out = &out;
    opts.Dir = t.file("conf");
    opts.Server = "https://127.0.0.1:1";
    opts.Token = "tok";
  }
  std::string target() const { return joinPath(host.programDir, executableName()); }
  void enrolled(const std::string& server) {
    opts.save(agentCfg{.Server = server, .DeviceID = "0123456789abcdef01234567", .Key = "k"});
  }
};

std::string errorOfCall(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

mode_t modeAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const std::string kUnit = std::string(kAgentUnitName);

TEST(DeviceServiceUnit, PassesSystemdVerification) {
  testing::TempDir t;
  const std::string program = t.file("opt dir/pelkar");
  putFile(program, "#!/bin/sh\n", 0755);
  const std::string text = agentUnitText(program, "/var/lib/tolvi-fernwartung");
  putFile(t.file(kUnit), text, 0644);
  const auto r = testing::runTool("systemd-analyze verify '" + t.file(kUnit) + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(t.path()), std::string::npos) << r.out;
  for (const std::string& line : std::vector<std::string>{
           "Description=TOLVI Fernwartung\n",
           "ExecStart=\"" + program +
               "\" fernwartung-agent service --dir \"/var/lib/tolvi-fernwartung\"\n",
           std::string("Restart=on-failure\nRestartSec=10\n"),
           std::string("StartLimitIntervalSec=0\n"), std::string("After=network-online.target\n"),
           std::string("WantedBy=multi-user.target\n")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.rfind("# Fernwartungsdienst des IT-Systemhauses: hält die ausgehende", 0), 0u);
}

TEST(DeviceServiceInstall, RefusalsComeBeforeAnyStep) {
  SvcWorld w;
  w.host.isAdmin = [] { return false; };
  EXPECT_EQ(errorOfCall([&] { agentInstall(w.opts, w.host); }),
            "Administratorrechte erforderlich (als root ausführen)");
  EXPECT_EQ(errorOfCall([&] { agentUninstall(w.opts, w.host); }),
            "Administratorrechte erforderlich (als root ausführen)");
  w.host.isAdmin = [] { return true; };
  w.opts.Token.clear();
  EXPECT_EQ(
      errorOfCall([&] { agentInstall(w.opts, w.host); }),
      "Aufruf: " + executableName() + " fernwartung-agent install --server https://… --token …");
  w.opts.Token = "tok";
  w.opts.Server = "http://gw.example";
  EXPECT_EQ(errorOfCall([&] { agentInstall(w.opts, w.host); }),
            "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)");
  EXPECT_TRUE(w.calls.empty());
  EXPECT_FALSE(realFS().exists(w.host.programDir));
}

TEST(DeviceServiceInstall, EnrolledDeviceRewritesAnOldUnitAndStarts) {
  SvcWorld w;
  // Nothing listens at the stored server: contacting it would fail the install.
  w.enrolled("https://127.0.0.1:1");
  w.opts.Server = "https://127.0.0.1:1/";
  putFile(w.host.unit.path(), "[Service]\nExecStart=/alt/pelkar fernwartung-agent service\n", 0644);
  w.activeStates = {"active", "deactivating"};
  const mode_t umaskBefore = ::umask(077);
  agentInstall(w.opts, w.host);
  ::umask(umaskBefore);
  EXPECT_EQ(w.out.str(),
            "Gerät bereits registriert: 0123456789abcdef01234567\n"
            "Dienst „TOLVIRemoteAgent“ eingerichtet und gestartet.\n");
  EXPECT_EQ(w.calls, (Calls{{"systemctl", "stop", kUnit},
                            {"systemctl", "is-active", kUnit},
                            {"systemctl", "is-active", kUnit},
                            {"systemctl", "is-active", kUnit},
                            {"systemctl", "daemon-reload"},
                            {"systemctl", "enable", kUnit},
                            {"systemctl", "start", kUnit}}));
  using std::chrono::milliseconds;
  EXPECT_EQ(w.slept, (std::vector<milliseconds>{milliseconds(300), milliseconds(300)}));
  EXPECT_EQ(readFile(w.host.unit.path()), agentUnitText(w.target(), w.opts.Dir));
  EXPECT_EQ(readFile(w.target()), readFile(w.host.self));
  EXPECT_EQ(modeAt(w.target()), 0755u);
  EXPECT_EQ(modeAt(w.host.programDir), 0755u);

  // A service that never stops is waited for 20 times, then replaced all the same.
  w.calls.clear();
  w.slept.clear();
  w.out.str("");
  w.activeStates = std::deque<std::string>(30, "active");
  agentInstall(w.opts, w.host);
  EXPECT_EQ(w.slept.size(), 20u);
  EXPECT_EQ(w.calls.back(), (std::vector<std::string>{"systemctl", "start", kUnit}));
}

// The gateway role over its own TLS, as a customer's device meets it, with an update key
// of its own.
struct EnrolGateway {
  testing::PelkarEnv env;
  const std::string secret = "geheim-" + std::string(40, 'r');
  const std::string updateKey = base64Encode(std::string(32, '2'));
  testing::ServerProcess proc{
      env,
      testing::RoleStart{.args = {"fernwartung-gateway", "--listen", "127.0.0.1:0", "--data",
                                  env.root() + "/gw", "--tls", "auto", "--update-pub", updateKey},
                         .env = {"RC_GW_SECRET=" + secret},
                         .addressAfter = "Fernwartungs-Gateway hört auf "}};

  std::string server() const { return "https://" + proc.address(); }
  std::string fingerprint() const {
    const std::string marker = "Installationsskript: ";
    const std::string log = proc.log();
    const size_t at = log.find(marker);
    return at == std::string::npos ? "" : log.substr(at + marker.size(), 64);
  }
  std::string enrolToken(const std::string& cust) const {
    return SignedApi(secret, 0).tokenMake(
        Json{{"k", "enroll"}, {"cust", cust}, {"ser", "ser-1"}, {"exp", Time::now().sec + 600}});
  }
  // The gateway log's "enroll.ok" events for the device.
  int enrolments(const std::string& id) const {
    int n = 0;
    for (const std::string& line : split(readFile(env.root() + "/gw/gateway.log"), "\n")) {
      if (line.empty()) continue;
      const Json ev = parseJson(line);
      if (ev.value("ev", "") == "enroll.ok" &&
          ev.value("detail", "").find("(" + id + ")") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST(DeviceServiceInstall, FirstRunEnrolsAtTheGatewayAndSetsUpTheUnit) {
  EnrolGateway gw;
  gw.env.useKeysHere();  // the device key is protected with the test's machine key
  SvcWorld w;
  w.opts.Server = gw.server();
  w.opts.Token = gw.enrolToken("c1");
  w.opts.Pin = gw.fingerprint();
  w.opts.UpdateKey = base64Encode(std::string(32, '1'));
  ASSERT_EQ(w.opts.Pin.size(), 64u) << gw.proc.log();
  agentInstall(w.opts, w.host);

  const agentCfg cfg = w.opts.load();
  EXPECT_EQ(w.out.str(),
            "Aktualisierungsschlüssel des Gateways weicht ab – nicht übernommen\n"
            "Gerät registriert: " +
                cfg.DeviceID + "\nDienst „TOLVIRemoteAgent“ eingerichtet und gestartet.\n");
  EXPECT_EQ(gw.enrolments(cfg.DeviceID), 1) << readFile(gw.env.root() + "/gw/gateway.log");
  EXPECT_EQ(cfg.Server, w.opts.Server);
  EXPECT_EQ(cfg.Customer, "c1");
  EXPECT_EQ(cfg.Pin, w.opts.Pin);
  EXPECT_EQ(cfg.UpdateKey, w.opts.UpdateKey);  // never the gateway's own
  EXPECT_NO_THROW(cfg.priv());
  EXPECT_EQ(w.calls, (Calls{{"systemctl", "daemon-reload"},
                            {"systemctl", "enable", kUnit},
                            {"systemctl", "start", kUnit}}));
  EXPECT_EQ(readFile(w.host.unit.path()), agentUnitText(w.target(), w.opts.Dir));
  EXPECT_EQ(readFile(w.target()), readFile(w.host.self));
  EXPECT_EQ(modeAt(w.target()), 0755u);

  // Installed again with a token the gateway would refuse: the record stands and the
  // gateway is not asked.
  w.out.str("");
  w.opts.Token = "verbraucht";
  agentInstall(w.opts, w.host);
  EXPECT_EQ(w.out.str(), "Gerät bereits registriert: " + cfg.DeviceID +
                             "\nDienst „TOLVIRemoteAgent“ eingerichtet und gestartet.\n");
  EXPECT_EQ(gw.enrolments(cfg.DeviceID), 1);
  EXPECT_EQ(w.opts.load().DeviceID, cfg.DeviceID);
}

TEST(DeviceServiceInstall, FailedEnrolmentCreatesNoUnit) {
  SvcWorld w;
  // Enrolled elsewhere: this server is asked, and it cannot be reached.
  w.enrolled("https://127.0.0.2:1");
  const std::string err = errorOfCall([&] { agentInstall(w.opts, w.host); });
  EXPECT_EQ(err.rfind("Gateway nicht erreichbar: ", 0), 0u) << err;
  EXPECT_TRUE(realFS().exists(w.target()));  // the program is copied first
  EXPECT_FALSE(realFS().exists(w.host.unit.path()));
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(w.out.str(), "");
}

TEST(DeviceServiceInstall, ProgramFolderThatCannotBeWrittenIsReported) {
  SvcWorld w;
  w.enrolled("https://127.0.0.1:1");
  realFS().createDirs(w.host.programDir, 0755);
  // A folder in the way of the program file.
  realFS().createDirs(w.target(), 0755);
  putFile(joinPath(w.target(), "x"), "", 0600);
  const std::string err = errorOfCall([&] { agentInstall(w.opts, w.host); });
  EXPECT_EQ(err.rfind("Programm kopieren: ", 0), 0u) << err;
}

TEST(DeviceServiceUninstall, RemovesUnitFoldersAndOnlyItsOwnFiles) {
  SvcWorld w;
  w.enrolled("https://127.0.0.1:1");
  putFile(joinPath(w.opts.Dir, "agent.log"), "x", 0600);
  putFile(joinPath(w.host.programDir, "pelkar"), "x", 0755);
  putFile(w.host.unit.path(), "[Service]\n", 0644);
  agentUninstall(w.opts, w.host);
  EXPECT_EQ(w.out.str(), "Dienst und Konfiguration entfernt.\n");
  EXPECT_EQ(w.calls, (Calls{{"systemctl", "stop", kUnit},
                            {"systemctl", "disable", kUnit},
                            {"systemctl", "daemon-reload"}}));
  EXPECT_FALSE(realFS().exists(w.host.unit.path()));
  EXPECT_FALSE(realFS().exists(w.opts.Dir));
  EXPECT_FALSE(realFS().exists(w.host.programDir));

  // A folder that is not the service's (no record in it) keeps everything foreign.
  SvcWorld home;
  home.opts.Dir = home.t.file("home");
  putFile(joinPath(home.opts.Dir, "Brief.odt"), "privat", 0600);
  putFile(joinPath(home.opts.Dir, "agent.log"), "x", 0600);
  putFile(joinPath(home.opts.Dir, "update/pelkar"), "x", 0600);
  agentUninstall(home.opts, home.host);
  EXPECT_EQ(home.out.str(),
            "Konfigurationsordner enthält fremde Dateien – nur die Dateien des Dienstes "
            "entfernt.\nDienst und Konfiguration entfernt.\n");
  EXPECT_EQ(readFile(joinPath(home.opts.Dir, "Brief.odt")), "privat");
  EXPECT_FALSE(realFS().exists(joinPath(home.opts.Dir, "agent.log")));
  EXPECT_FALSE(realFS().exists(joinPath(home.opts.Dir, "update")));
  EXPECT_TRUE(home.calls.empty());  // no unit: nothing to stop
}

TEST(DeviceServiceUpdate, StopsCopiesAndAlwaysStartsAgain) {
  SvcWorld w;
  putFile(w.host.unit.path(), "[Service]\n", 0644);
  EXPECT_EQ(errorOfCall([&] { agentApplyUpdate(w.opts, {}, w.host); }), "Zieldatei fehlt");
  EXPECT_TRUE(w.calls.empty());

  const std::string target = w.t.file("opt/tolvi-fernwartung/pelkar");
  putFile(target, "alt", 0755);
  w.activeStates = {"active"};
  agentApplyUpdate(w.opts, {target}, w.host);
  EXPECT_EQ(w.calls, (Calls{{"systemctl", "stop", kUnit},
                            {"systemctl", "is-active", kUnit},
                            {"systemctl", "is-active", kUnit},
                            {"systemctl", "start", kUnit}}));
  EXPECT_EQ(w.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  EXPECT_EQ(readFile(target), readFile(w.host.self));
  EXPECT_EQ(modeAt(target), 0755u);

  // A target that can never be written: 30 attempts a second apart, then started anyway.
  w.calls.clear();
  w.slept.clear();
  const std::string blocked = w.t.file("blocked/pelkar");
  realFS().createDirs(blocked, 0755);
  putFile(joinPath(blocked, "x"), "", 0600);
  EXPECT_NE(errorOfCall([&] { agentApplyUpdate(w.opts, {blocked}, w.host); }), "");
  EXPECT_EQ(w.slept.size(), 29u);
  EXPECT_EQ(w.calls.back(), (std::vector<std::string>{"systemctl", "start", kUnit}));
}

TEST(DeviceServiceLaunch, NoConsoleUserOrNoSessionUserIsReported) {
  agentOpts opts;
  Calls calls;
  const ProcessRunner run = [&calls](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (argv[1] == "show-seat") return ProcessResult{.exitCode = 0, .output = "ActiveSession=\n"};
    return ProcessResult{.exitCode = 1, .output = "Failed to get session: No session '3' known\n"};
  };
  rcRequest req;
  req.Sid = "s1";
  EXPECT_EQ(errorOfCall([&] { launchSessionWorker(opts, {}, req, run); }),
            "kein Benutzer an der Konsole angemeldet");
  calls.clear();
  req.TargetSession = 3;
  EXPECT_EQ(errorOfCall([&] { launchSessionWorker(opts, {}, req, run); }),
            "Benutzer der Sitzung 3 nicht ermittelbar (kein Benutzer angemeldet?): Failed to get "
            "session: No session '3' known");
  ASSERT_EQ(calls.size(), 1u);  // the named session, not the console's
  EXPECT_EQ(calls[0][1], "show-session");
  EXPECT_EQ(calls[0][2], "3");
}

TEST(DeviceServiceLaunch, WorkerRunsAsTheSessionUserWithItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string pelkar = joinPath(dirName(executablePath()), "pelkar");
  if (::access(pelkar.c_str(), X_OK) != 0) GTEST_SKIP() << "no pelkar beside the test";
  // A gateway that takes the connection and never answers keeps the worker dialling.
  const int lsn = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lsn, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len);
  const ProcessRunner run = [](const std::vector<std::string>& argv) {
    if (argv[1] == "show-seat") return ProcessResult{.exitCode = 0, .output = "ActiveSession=7\n"};
    return ProcessResult{.exitCode = 0, .output = "User=65534\nName=nobody\nDisplay=:4711\n"};
  };
  rcRequest req;
  req.Sid = "s1";
  req.Tok = "t";
  req.Server = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::setenv("PELKAR_SERVICE_MARK", "1", 1);
  std::mutex mu;
  std::vector<std::string> lines;
  const deviceLog log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  std::thread launch([&] { launchSessionWorker(agentOpts{}, log, req, run, pelkar); });
  // Generous waits: they end as soon as the worker is there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t pid = 0;
  while (pid == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      if (l.starts_with("Sitzungsteil gestartet (Sitzung 7, PID ")) pid = std::stoi(l.substr(39));
    }
  }
  ASSERT_GT(pid, 0);
  // The line comes right after the fork: until the exec, /proc shows the test's own process.
  const std::string proc = "/proc/" + std::to_string(pid);
  while (readFile(proc + "/cmdline").find("fernwartung-agent") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const std::string status = readFile(proc + "/status");
  std::string env = readFile(proc + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  ::kill(pid, SIGKILL);
  launch.join();
  ::unsetenv("PELKAR_SERVICE_MARK");
  ::close(lsn);
  EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(env.find("TOLVI_RC_REQ="), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=/nonexistent\n"), std::string::npos) << env;
  EXPECT_NE(env.find("DISPLAY=:4711\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("PELKAR_SERVICE_MARK"), std::string::npos) << env;
}

}  // namespace
}  // namespace pelkar
