#pragma once
// The agent's start with the system: one systemd service of the system scope, driven with
// systemctl. The unit folder and the program runner are fields, so tests write into a temp
// folder and record the systemctl calls instead of making them.

#include <string>

#include "platform/process.h"

namespace pelkar {

// What one unit says beyond the fixed frame (system scope, after and wanting the network,
// wanted by multi-user.target).
struct UnitSpec {
  std::string description;  // Description=
  std::string comment;      // one "# " line at the top when not empty
  std::string execStart;    // the command line, words quoted with quoteExec where needed
  // Restart=on-failure after 10 s, without systemd's start limit, for a service that must
  // come back after every crash.
  bool restartOnFailure = false;
};

// One word of an ExecStart line: double-quoted, with systemd's escapes for quotes,
// backslashes, specifiers and variables.
std::string quoteExec(const std::string& word);

struct ServiceUnit {
  std::string unitDir = "/etc/systemd/system";
  std::string name = "pelkar-agent.service";
  ProcessRunner run = defaultRunner();

  std::string path() const;
  // The unit that starts "<program> agent run" once the network is up. No Restart: an agent
  // that stopped (refused at start, or forgotten by the server) stays stopped until the next
  // boot or a manual start, as it would only fail the same way again.
  static std::string unitText(const std::string& program);
  static std::string unitText(const UnitSpec& spec);

  // Stops the running service; its outcome does not matter.
  void end() const;
  // Writes the unit, reloads systemd and enables it. Error "Dienst anlegen: …".
  void create(const std::string& program) const;
  // The same with a unit text of the caller's.
  void createText(const std::string& text) const;
  // Error "Starten: …".
  void start() const;
  // Disables and removes the unit. Error (cause and systemctl's output) when there is no
  // unit or systemctl refuses.
  void remove() const;
};

}  // namespace pelkar
