#include <unistd.h>

#include <iostream>
#include <string>

#include "agent/program.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace pelkar {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void printUsage(const FlagSet& flags) {
  std::cout << "Aufruf: pelkar agent [run|install|uninstall] [Optionen]\n" << flags.usage();
}

}  // namespace

int runAgentCmd(const std::vector<std::string>& args, const AgentPlaces& places, std::istream& in,
                const std::function<void()>& programUsage) {
  std::string sub = "run";
  std::vector<std::string> rest = args;
  if (!rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
    sub = rest.front();
    rest.erase(rest.begin());
  }
  FlagSet flags("agent");
  std::string server, key, ca, state;
  bool once = false;
  flags.stringVar(&server, "server", env("AGENT_SERVER"),
                  "Server-Adresse, z. B. https://pelkar.example-dienstleister.de");
  flags.stringVar(&key, "key", env("AGENT_KEY"),
                  "Agent-Schlüssel des Kunden (nur bei der Erstanmeldung; - liest ihn von der "
                  "Standardeingabe)");
  flags.stringVar(&ca, "ca", "", "eigenes Zertifikat (PEM) für selbstsignierte Server");
  flags.stringVar(&state, "state", joinPath(places.agentDir, "agent.json"), "Statusdatei");
  flags.boolVar(&once, "once", false, "nur eine Meldung senden (Test)");
  if (sub != "run" && sub != "install" && sub != "uninstall") {
    if (programUsage) {
      programUsage();
    } else {
      printUsage(flags);
    }
    return 2;
  }
  try {
    flags.parse(rest);
  } catch (const FlagSet::HelpRequested&) {
    printUsage(flags);
    return 0;
  } catch (const Error& e) {
    std::cerr << e.what() << "\n" << flags.usage();
  }
  // "-" keeps the key out of the process list and the shell's history.
  if (key == "-") {
    key.clear();
    std::getline(in, key);
    key = std::string(trimSpace(key));
  }
  if (sub == "install") {
    try {
      installAgent(server, key, ca, places);
      return 0;
    } catch (const Error& e) {
      std::cout << "Installation fehlgeschlagen: " << e.what() << std::endl;
      return 1;
    }
  }
  if (sub == "uninstall") {
    try {
      uninstallAgent(places);
      return 0;
    } catch (const Error& e) {
      std::cout << "Deinstallation fehlgeschlagen: " << e.what() << std::endl;
      return 1;
    }
  }
  if (!once && !places.log) {
    const int fd = openAgentLog(places.agentDir);
    if (fd >= 0) setAgentLogFile(fd);
  }
  agent a(state, places.collector ? places.collector() : linuxCollector(), places);
  try {
    a.init(server, key, ca);
  } catch (const Error& e) {
    agentLog(places, std::string("Agent: ") + e.what());
    return 1;
  }
  switch (a.loop(once)) {
    case agent::Outcome::kGone:
      return 3;
    case agent::Outcome::kUndelivered:
      return 1;
    case agent::Outcome::kDelivered:
      break;
  }
  std::cout << "Meldung gesendet (Status: " << a.lastState() << ").\n" << std::flush;
  return 0;
}

int runAgentCmd(const std::vector<std::string>& args, const std::function<void()>& programUsage) {
  static const AgentPlaces places;
  return runAgentCmd(args, places, std::cin, programUsage);
}

}  // namespace pelkar
