#pragma once
// The agent's start with the system: one systemd service of the system scope, driven with
// systemctl. The unit folder and the program runner are fields, so tests write into a temp
// folder and record the systemctl calls instead of making them.

#include <string>

#include "platform/process.h"

namespace pelkar {

struct ServiceUnit {
  std::string unitDir = "/etc/systemd/system";
  std::string name = "pelkar-agent.service";
  ProcessRunner run = defaultRunner();

  std::string path() const;
  // The unit that starts "<program> agent run" once the network is up. No Restart: an agent
  // that stopped (refused at start, or forgotten by the server) stays stopped until the next
  // boot or a manual start, as it would only fail the same way again.
  static std::string unitText(const std::string& program);

  // Stops the running service; its outcome does not matter.
  void end() const;
  // Writes the unit, reloads systemd and enables it. Error "Dienst anlegen: …".
  void create(const std::string& program) const;
  // Error "Starten: …".
  void start() const;
  // Disables and removes the unit. Error (cause and systemctl's output) when there is no
  // unit or systemctl refuses.
  void remove() const;
};

}  // namespace pelkar
