#pragma once
// The role "agent" on a customer's computer: enrols once with the customer's agent key,
// then reports every 60 seconds; "install" and "uninstall" set it up as a system service.
//
// Everything that touches the machine beyond the collector is a field of AgentPlaces, so tests
// point the folders into a temp directory, drive the clock and the round's sleep, and record
// the service layer's systemctl calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector.h"
#include "agent/protocol.h"
#include "platform/service_unit.h"

namespace pelkar {

inline constexpr std::string_view kAgentVersion = "2.3.0";
inline constexpr size_t kAgentBuffer = 1440;

// /var/lib/pelkar/Agent when /var/lib is writable, else ".".
std::string agentDir();

struct AgentPlaces {
  std::string agentDir = pelkar::agentDir();
  std::string programDir = "/opt/pelkar-agent";
  ServiceUnit unit;
  std::string exe;                 // the running program; empty: /proc/self/exe
  std::function<int64_t()> nowNs;  // Unix time in nanoseconds; empty: the system clock
  // The pause between rounds; false ends the loop (tests). Empty: a real sleep.
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // Log lines; empty: standard error and, once the log is set up, "agent.log".
  std::function<void(std::string_view)> log;
  std::function<std::unique_ptr<agentCollector>()> collector;  // empty: linuxCollector()
};

// The state file ("agent.json"), not the server's "agentState" of a computer. It also keeps
// the services the server last told the agent to watch ("watch_services", left out when
// none), so that the first report after a restart carries their states: a report without
// them would read to the server as if every watched service had vanished.
struct AgentStateFile {
  std::string server, device_id, token, ca;
  std::vector<std::string> watch_services;
};

class agent {
 public:
  agent(std::string statePath, std::unique_ptr<agentCollector> col, const AgentPlaces& places);
  ~agent();

  // Loads the state, builds the HTTP client, enrols when needed. Throws Error.
  void init(const std::string& server, const std::string& key, const std::string& ca);
  void enroll(const std::string& key);
  void save();
  enum class Outcome { kDelivered, kUndelivered, kGone };
  // The report loop; returns after one round with `once`, when the server forgot this
  // computer, or when the sleep seam ends it.
  Outcome loop(bool once);
  struct Sent {
    bool delivered = false, gone = false;
  };
  Sent report(const reportReq& rep);
  void startRemote(const std::string& sid, const std::string& token);

  const AgentStateFile& st() const { return st_; }
  const std::string& lastState() const { return state_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  void logLine(std::string_view line) const;
  int64_t now() const;

  std::string statePath_;
  AgentStateFile st_;
  std::unique_ptr<agentCollector> col_;
  const AgentPlaces& places_;
  struct Client;
  std::unique_ptr<Client> client_;
  std::vector<Sample> buffer_;
  std::string storedCa_;  // "ca" as the file has it; a flag's "ca" is not stored
  int64_t lastInv_ = 0;
  bool haveInv_ = false;
  std::string state_;
  std::string rcActive_;
};

// The role's entry: the words after "agent"; returns the exit code (0, 1, 2 or 3). `in` gives
// "--key -" its line; `programUsage` prints the program's usage text for an unknown sub-word.
int runAgentCmd(const std::vector<std::string>& args, const AgentPlaces& places, std::istream& in,
                const std::function<void()>& programUsage);
int runAgentCmd(const std::vector<std::string>& args, const std::function<void()>& programUsage);

// A log line of the agent: to places.log when set, else to standard error and the log file.
void agentLog(const AgentPlaces& places, std::string_view line);
// From now on agentLog also appends to this file.
void setAgentLogFile(int fd);

// Opens "agent.log" in `dir` for appending (created 0644, the folder 0755); one larger than
// 5 MiB is emptied first. -1 when it cannot be opened.
int openAgentLog(const std::string& dir);

void installAgent(const std::string& server, const std::string& key, const std::string& ca,
                  const AgentPlaces& places);
void uninstallAgent(const AgentPlaces& places);
// Starts "<exe> hilfe --server URL --sid SID --token -" detached, the token on its standard
// input, so it shows in no process list.
void launchInteractiveHelper(const std::string& exe, const std::string& server,
                             const std::string& sid, const std::string& token);

std::string localIP(const std::string& server);
std::string firstLANIP();
bool isPrivateHost(const std::string& host);

}  // namespace pelkar
