#pragma once
// The device service as a systemd unit of the system scope, run as root: "install" (program
// copy, enrolment, unit, start), "uninstall", "service" (the agent link under systemd) and
// "apply-update" (the program replaced by a downloaded one). systemctl is reached through
// the host's runner and the unit lives in the host's unit folder, so tests record every call
// and write into a temp folder.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/service_unit.h"
#include "remote/device/config.h"

namespace pelkar {

inline constexpr const char* kAgentUnitName = "TOLVIRemoteAgent.service";

// Where the service's steps act.
struct agentHost {
  std::string programDir = "/opt/tolvi-fernwartung";
  ServiceUnit unit{.name = kAgentUnitName};
  // Whether the process may install: effective uid 0.
  std::function<bool()> isAdmin;
  // The running program; "" means executablePath().
  std::string self;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::ostream* out = nullptr;  // results; nullptr means standard output

  agentHost();
};

// The unit that runs "<program> fernwartung-agent service --dir <folder>", restarted 10 s
// after every failure.
std::string agentUnitText(const std::string& program, const std::string& dir);

// Each throws Error with the German reason; the command line adds its prefix.
void agentInstall(const agentOpts& opts, const agentHost& host = {});
void agentUninstall(const agentOpts& opts, const agentHost& host = {});
// `args` are the words after the flags, the target program first.
void agentApplyUpdate(const agentOpts& opts, const std::vector<std::string>& args,
                      const agentHost& host = {});

// "service": the agent link until SIGTERM, logging into "agent.log" of the folder. Returns
// the exit code: 0 after the stop, 1 without "agent.json" (or outside systemd), 2 when the
// stored server address is refused.
int agentRunService(const agentOpts& opts);

// Starts `downloaded` as "apply-update" for `target` and does not wait for it. Under systemd
// the helper runs as a transient unit of its own: in the service's own unit it would be
// ended by the very stop it asks for.
void startUpdateHelper(const agentOpts& opts, const std::string& downloaded,
                       const std::string& target);

}  // namespace pelkar
