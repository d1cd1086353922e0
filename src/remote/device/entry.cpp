#include "remote/device/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/fs.h"
#include "platform/executable.h"
#include "platform/logons.h"
#include "remote/common/logon.h"
#include "remote/common/server_url.h"
#include "remote/device/agent_link.h"
#include "remote/device/config.h"
#include "remote/device/file_log.h"
#include "remote/device/quickhelp.h"
#include "remote/device/request.h"
#include "remote/device/service.h"
#include "remote/device/worker.h"

namespace pelkar {
namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string clockNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The console log of "run": each line whole, at once, for whoever reads the output.
deviceLog consoleLog() {
  auto mu = std::make_shared<std::mutex>();
  return [mu](std::string_view line) {
    const std::string text = fmt::format("{}  {}\n", clockNow(), line);
    std::lock_guard lock(*mu);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
}

void defineFlags(FlagSet& fs, agentOpts& o, const std::string& defDir) {
  fs.stringVar(&o.Dir, "dir", defDir, "Konfigurationsordner");
  fs.stringVar(&o.Server, "server", "", "Adresse des Gateways (https://…)");
  fs.stringVar(&o.Token, "token", "", "Registrierungstoken des Kunden");
  fs.stringVar(&o.Pin, "pin", "", "SHA-256-Fingerabdruck der Gateway-CA (eigene CA im VPN)");
  fs.stringVar(&o.Hostname, "hostname", "", "Gerätename (Test)");
  fs.stringVar(&o.Entra, "entra-id", "", "Entra-Geräte-ID (Test)");
  fs.boolVar(&o.Demo, "demo-screen", false, "simulierter Bildschirm (Test)");
  fs.intVar(&o.DemoMon, "demo-monitors", 1, "Anzahl simulierter Monitore mit --demo-screen (Test)");
  fs.boolVar(&o.AutoAccept, "auto-accept", false,
             "ohne Annehmen-Fenster annehmen (nur mit TOLVI_RC_TEST=1)");
  fs.boolVar(&o.AutoDeny, "auto-deny", false, "ohne Fenster ablehnen (nur mit TOLVI_RC_TEST=1)");
  fs.stringVar(&o.Share, "share", "auto",
               "macOS: Zugang zur Apple-Bildschirmfreigabe einrichten (auto | off)");
  fs.stringVar(&o.UpdateKey, "update-key", "",
               "öffentlicher Ed25519-Schlüssel für Aktualisierungen (Base64, vom Signatur-PC)");
}

// Foreground operation: enrol when needed, then the agent link until SIGINT or SIGTERM.
int runForeground(agentOpts opts) {
  opts.InProc = true;
  agentCfg cfg;
  try {
    cfg = opts.load();
  } catch (const std::exception&) {
    if (opts.Server.empty() || opts.Token.empty()) {
      std::cerr
          << "Nicht registriert. Aufruf: fernwartung-agent run --server https://… --token …\n";
      return 2;
    }
    try {
      cfg = agentEnroll(opts, consoleLog());
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    consoleLog()("registriert als " + cfg.DeviceID);
  }
  try {
    serverURLOK(cfg.Server);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  // The signals are taken by a thread of their own, which turns them into the loop's stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;
  std::thread([set, stop]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  }).detach();
  agentLoop(opts, cfg, stop.get_token(), consoleLog());
  // A session worker may still run on its own thread; it goes with the process. A loop that
  // ended by itself could not read the device key: a failed operation.
  std::fflush(stdout);
  std::_Exit(stop.stop_requested() ? 0 : 1);
}

int runStatus(const agentOpts& opts) {
  try {
    const agentCfg c = opts.load();
    std::cout << "registriert: " << c.DeviceID << " " << c.Server << " " << c.Customer << "\n";
  } catch (const std::exception&) {
    std::cout << "nicht registriert\n";
  }
  return 0;
}

// The device's logons from logind. Only the root service (not "run" in a user's terminal)
// starts measurements in other users' sessions.
void useLogind(bool service) {
  auto src = std::make_shared<LogonSource>();
  src->mayLaunch = service && ::geteuid() == 0;
  src->whoSelf = osWhoSelf;
  src->whoInSession = [](int64_t session) {
    return osWhoInSession(session, defaultRunner(),
                          {executablePath(), "fernwartung-agent", "whoami"});
  };
  const std::string own = envText("XDG_SESSION_ID");
  if (!own.empty() && own.size() < 10 && own.find_first_not_of("0123456789") == std::string::npos) {
    src->ownSession = std::stoll(own);
  }
  setPlatformLogons([src](const rcLogonOpts*) {
    std::vector<rcLogon> out;
    for (const OsLogon& l : src->list()) {
      out.push_back(rcLogon{.User = l.User,
                            .UPN = l.UPN,
                            .Name = l.Name,
                            .Since = l.Since,
                            .State = l.State,
                            .IdleSec = l.IdleSec,
                            .Kind = l.Kind,
                            .Session = l.Session});
    }
    return out;
  });
}

}  // namespace

int runSessionFromEnv() {
  std::string text = envText("TOLVI_RC_REQ");
  if (text.empty()) {
    if (const std::string file = envText("TOLVI_RC_REQFILE"); !file.empty()) {
      try {
        text = base64Encode(readFile(file));
      } catch (const std::exception&) {
        text.clear();
      }
      // The file holds the worker token: it goes whether or not it could be read.
      ::unlink(file.c_str());
    }
  }
  std::optional<rcRequest> req;
  if (const std::optional<std::string> json = base64Decode(text); json) {
    req = rcRequestFrom(*json);
  }
  if (!req || req->Sid.empty()) {
    std::cerr << "Sitzungsteil: keine Sitzungsdaten\n";
    return 2;
  }
  // Programs the session starts must not inherit the worker token.
  ::unsetenv("TOLVI_RC_REQ");
  const deviceLog log = fileLogger(sessionLogPath());
  rcWorkerProcess.store(true);
  runSessionWorker(*req, log);
  log(fmt::format("Sitzungsteil {} beendet", req->Sid));
  return 0;
}

int runAgentRemote(const std::vector<std::string>& args) {
  std::string sub = "run";
  std::vector<std::string> rest = args;
  if (!rest.empty() && !rest.front().starts_with("-")) {
    sub = rest.front();
    rest.erase(rest.begin());
  }
  if (sub == "session") return runSessionFromEnv();
  if (sub == "whoami") {
    std::cout << osWhoJson(osWhoSelf()) << "\n";
    return 0;
  }
  if (sub == "user") {
    std::cerr << "Benutzerteil gibt es nur unter macOS\n";
    return 1;
  }
  agentOpts opts;
  FlagSet fs("fernwartung-agent " + sub);
  defineFlags(fs, opts, agentDefaultDir());
  if (auto code = parseCommandFlags(fs, "fernwartung-agent " + sub, rest)) return *code;
  if (sub == "run" || sub == "service" || sub == "schnellhilfe") useLogind(sub == "service");
  if (sub == "schnellhilfe") runQuickHelp(opts.Server);
  if (sub == "run") return runForeground(std::move(opts));
  if (sub == "status") return runStatus(opts);
  if (sub == "service") return agentRunService(opts);
  const auto failed = [](const char* prefix, const std::exception& e) {
    std::cerr << prefix << e.what() << "\n";
    return 1;
  };
  if (sub == "install") {
    try {
      agentInstall(opts);
      return 0;
    } catch (const std::exception& e) {
      return failed("Installation fehlgeschlagen: ", e);
    }
  }
  if (sub == "uninstall") {
    try {
      agentUninstall(opts);
      return 0;
    } catch (const std::exception& e) {
      return failed("Deinstallation fehlgeschlagen: ", e);
    }
  }
  if (sub == "apply-update") {
    try {
      agentApplyUpdate(opts, fs.args());
      return 0;
    } catch (const std::exception& e) {
      return failed("", e);
    }
  }
  std::cerr << "Unbekannter Unterbefehl: " << sub << "\n";
  return 2;
}

}  // namespace pelkar
