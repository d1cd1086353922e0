#include "remote/device/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_copy.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "remote/common/server_url.h"
#include "remote/device/agent_link.h"
#include "remote/device/file_log.h"
#include "remote/device/update.h"

namespace pelkar {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAdminNeeded = "Administratorrechte erforderlich (als root ausführen)";
constexpr const char* kDescription =
    "Fernwartungsdienst des IT-Systemhauses: hält die ausgehende, verschlüsselte Verbindung "
    "zum Gateway. Eine Sitzung startet nur mit Zustimmung des angemeldeten Benutzers.";

// The files the service makes in its folder; all that an uninstall may take from a folder
// that is not plainly the service's own.
constexpr const char* kServiceFiles[] = {"agent.json", "agent.log", "agent.log.alt", "update",
                                         "test-logon.json"};

std::ostream& outOf(const agentHost& host) {
  return host.out ? *host.out : std::cout;
}

std::string selfOf(const agentHost& host) {
  return host.self.empty() ? executablePath() : host.self;
}

// systemd refuses a relative folder on the ExecStart line, and "." of the installing shell
// means nothing to the service.
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  const stdfs::path p = stdfs::absolute(dir, ec);
  return ec ? dir : p.lexically_normal().string();
}

bool unitExists(const agentHost& host) {
  return ::access(host.unit.path().c_str(), F_OK) == 0;
}

// Asks the service to stop and polls until systemd reports it stopped or cannot say.
void stopAndWait(const agentHost& host, int tries, std::chrono::milliseconds gap) {
  host.unit.end();
  for (int i = 0; i < tries; ++i) {
    const ProcessResult r = host.unit.run({"systemctl", "is-active", host.unit.name});
    if (!r.error.empty()) return;
    const std::string state(trimSpace(r.output));
    if (state != "active" && state != "activating" && state != "deactivating" &&
        state != "reloading") {
      return;
    }
    host.sleep(gap);
  }
}

std::string joined(const ProcessResult& r) {
  const std::string out(trimSpace(r.output));
  std::string cause = r.error.empty() ? "Exit-Status " + std::to_string(r.exitCode) : r.error;
  return out.empty() ? cause : cause + " " + out;
}

}  // namespace

agentHost::agentHost()
    : isAdmin([] { return ::geteuid() == 0; }),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::string agentUnitText(const std::string& program, const std::string& dir) {
  return ServiceUnit::unitText(UnitSpec{
      .description = "TOLVI Fernwartung",
      .comment = kDescription,
      .execStart = quoteExec(program) + " fernwartung-agent service --dir " + quoteExec(dir),
      .restartOnFailure = true});
}

void agentInstall(const agentOpts& optsIn, const agentHost& host) {
  if (!host.isAdmin()) throw Error(kAdminNeeded);
  if (optsIn.Server.empty() || optsIn.Token.empty()) {
    throw Error("Aufruf: " + executableName() +
                " fernwartung-agent install --server https://… --token …");
  }
  serverURLOK(optsIn.Server);
  agentOpts opts = optsIn;
  opts.Dir = absoluteDir(opts.Dir);

  if (unitExists(host)) stopAndWait(host, 20, 300ms);
  realFS().createDirs(host.programDir, 0755);
  // The worker and "whoami" run as the user: the folder must be open to others whatever
  // the installing shell's umask.
  ::chmod(host.programDir.c_str(), 0755);
  const std::string target = joinPath(host.programDir, executableName());
  const std::string self = selfOf(host);
  // Linux paths are case-sensitive: only the very same path is the installed program.
  if (self != target) {
    try {
      copyFile(self, target, 0755, 0755);
    } catch (const std::exception& e) {
      throw Error(std::string("Programm kopieren: ") + e.what());
    }
  }

  std::ostream& out = outOf(host);
  bool enrolled = false;
  try {
    const agentCfg cfg = opts.load();
    if (cfg.Server == trimRight(opts.Server, "/")) {
      out << "Gerät bereits registriert: " << cfg.DeviceID << "\n";
      enrolled = true;
    }
  } catch (const std::exception&) {
  }
  if (!enrolled) {
    // The installing administrator is the one to learn that the gateway names another
    // update key than the one given: updates would not verify later.
    const agentCfg cfg = agentEnroll(opts, [&out](std::string_view line) { out << line << "\n"; });
    out << "Gerät registriert: " << cfg.DeviceID << "\n";
  }

  host.unit.createText(agentUnitText(target, opts.Dir));
  // systemctl start on a running unit succeeds: "already running" needs no case of its own.
  host.unit.start();
  out << "Dienst „TOLVIRemoteAgent“ eingerichtet und gestartet.\n";
}

void agentUninstall(const agentOpts& opts, const agentHost& host) {
  if (!host.isAdmin()) throw Error(kAdminNeeded);
  if (unitExists(host)) {
    host.unit.end();
    host.sleep(1s);
    host.unit.remove();
  }
  std::ostream& out = outOf(host);
  std::error_code ec;
  if (!opts.Dir.empty() && stdfs::is_directory(opts.Dir, ec)) {
    // Only a folder that holds the enrolment record is the service's own; any other (a
    // mistyped --dir, a home folder) loses only what the service put there.
    if (stdfs::exists(joinPath(opts.Dir, "agent.json"), ec)) {
      stdfs::remove_all(opts.Dir, ec);
    } else {
      for (const char* name : kServiceFiles) stdfs::remove_all(joinPath(opts.Dir, name), ec);
      if (stdfs::is_empty(opts.Dir, ec) && !ec) {
        stdfs::remove(opts.Dir, ec);
      } else {
        out << "Konfigurationsordner enthält fremde Dateien – nur die Dateien des Dienstes "
               "entfernt.\n";
      }
    }
  }
  stdfs::remove_all(host.programDir, ec);
  out << "Dienst und Konfiguration entfernt.\n";
}

void agentApplyUpdate(const agentOpts& opts, const std::vector<std::string>& args,
                      const agentHost& host) {
  (void)opts;
  if (args.empty() || args.front().empty()) throw Error("Zieldatei fehlt");
  const std::string& target = args.front();
  if (!unitExists(host)) {
    throw Error(fmt::format("Dienst „TOLVIRemoteAgent“ nicht eingerichtet ({})", host.unit.path()));
  }
  stopAndWait(host, 40, 500ms);
  const std::string self = selfOf(host);
  std::string copyError;
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt > 0) host.sleep(1s);
    try {
      copyFile(self, target, 0755, 0755);
      copyError.clear();
      break;
    } catch (const std::exception& e) {
      copyError = e.what();
    }
  }
  // Started again whether or not the copy worked: the old program is better than none.
  const ProcessResult started = host.unit.run({"systemctl", "start", host.unit.name});
  if (!copyError.empty()) throw Error(copyError);
  if (started.exitCode != 0) throw Error("Starten: " + joined(started));
}

int agentRunService(const agentOpts& opts) {
  // systemd names every run of a unit; without it nobody would restart or stop the service.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') {
    std::cerr << "fernwartung-agent service läuft nur als systemd-Dienst (eingerichtet mit "
                 "„fernwartung-agent install“)\n";
    return 1;
  }
  // Before any thread: SIGTERM from systemd becomes the loop's stop.
  StopSignals signals;
  const deviceLog log = fileLogger(joinPath(opts.Dir, "agent.log"));
  agentCfg cfg;
  try {
    cfg = opts.load();
  } catch (const std::exception& e) {
    log(fmt::format("FEHLER: Konfiguration fehlt: {}", e.what()));
    return 1;
  }
  try {
    serverURLOK(cfg.Server);
  } catch (const std::exception& e) {
    log(fmt::format("FEHLER: {}", e.what()));
    return 2;
  }
  agentLoop(opts, cfg, signals.token(), log,
            [](const agentOpts& o, agentCfg& c, const deviceLog& l) {
              return agentUpdateCheck(o, c, l);
            });
  // A session worker's launch thread may still wait for its process; it goes with ours. A
  // loop that ended by itself could not read the device key: a failed run, which systemd
  // restarts.
  std::fflush(stdout);
  std::_Exit(signals.stopRequested() ? 0 : 1);
}

void startUpdateHelper(const agentOpts& opts, const std::string& downloaded,
                       const std::string& target) {
  std::vector<std::string> argv = {
      downloaded, "fernwartung-agent", "apply-update", "--dir", opts.Dir, target};
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    argv.insert(argv.begin(), {"systemd-run", "--collect", "--quiet", "--"});
  }
  startDetached(argv);
}

}  // namespace pelkar
