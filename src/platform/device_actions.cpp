#include "platform/device_actions.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {
namespace {

// A program that ran and failed: its name, exit status and what it printed.
[[noreturn]] void failed(const std::string& prog, const ProcessResult& r) {
  const std::string out(trimSpace(r.output));
  if (r.exitCode < 0) {
    throw Error(fmt::format("{} durch ein Signal beendet{}{}", prog, out.empty() ? "" : ": ", out));
  }
  throw Error(
      fmt::format("{}: Exit-Status {}{}{}", prog, r.exitCode, out.empty() ? "" : ": ", out));
}

}  // namespace

void lockScreen(const ProcessRunner& run) {
  const char* sid = std::getenv("XDG_SESSION_ID");
  if (sid && *sid) {
    // The worker's own session only: without an id loginctl would pick whatever session the
    // caller's process belongs to, which for a worker started by a service is none.
    const ProcessResult r = run({"loginctl", "lock-session", sid});
    if (r.error.empty()) {
      if (r.exitCode != 0) failed("loginctl", r);
      return;
    }
  }
  const ProcessResult r = run({"xdg-screensaver", "lock"});
  if (!r.error.empty()) throw Error("Sperren nicht verfügbar");
  if (r.exitCode != 0) failed("xdg-screensaver", r);
}

void sendCtrlAltDel() {
  throw Error("Strg+Alt+Entf wird unter Linux nicht unterstützt");
}

std::string restartComment(const std::string& tech) {
  return "Neustart durch " + tech +
         " (Fernwartung). Die Verbindung wird danach automatisch fortgesetzt.";
}

void restartDevice(const std::string& tech, const ProcessRunner& run) {
  // A timer of its own rather than `shutdown -r`, which counts in whole minutes.
  const ProcessResult r = run({"systemd-run", "--on-active=10",
                               "--description=" + restartComment(tech), "systemctl", "reboot"});
  if (!r.error.empty()) throw Error("systemd-run konnte nicht gestartet werden: " + r.error);
  if (r.exitCode != 0) failed("systemd-run", r);
}

}  // namespace pelkar
