#pragma once
// The real `pelkar` executable ($PELKAR_BIN) started as a server on a free loopback port
// with a fresh data directory, for tests that drive it from outside; and a small blocking
// HTTP client to talk to it.
//
// Every process started here gets its own master-key files inside the temp directory
// (PELKAR_MACHINE_KEY_FILE, PELKAR_USER_KEY_FILE), so tests never touch /var/lib or the
// account's own keys, also when they run as root.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pelkar::testing {

// The password of every account the tests make; long enough for the password rules.
inline const std::string kTestPassword = "Lange-Wiese-2026";

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case); "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

// The session id a login or setup answer sets in its "sid" cookie; "" when it sets none.
std::string sidOf(const HttpReply& r);

// One request over a fresh connection ("Connection: close"). `headers` are sent as given.
// Throws std::runtime_error when the server cannot be reached or the answer is malformed.
HttpReply httpRequest(const std::string& hostPort, const std::string& method,
                      const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "");

struct CommandResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
  long maxRssKB = 0;  // the process's peak resident memory in KiB
};

// A temp directory with the key environment for every `pelkar` run inside it.
class PelkarEnv {
 public:
  PelkarEnv();
  const std::string& root() const { return tmp_.path(); }
  // The data directory the server and the commands use ("<root>/daten").
  std::string dataDir() const { return tmp_.file("daten"); }
  // The environment of every child: the test's own plus the key files.
  std::vector<std::string> environment() const;
  // Points this test process at the same key files, so that it can open the data
  // directory's store itself (to prepare it, or to read what a command wrote).
  void useKeysHere() const;
  // Runs `pelkar args…` to its end.
  CommandResult run(const std::vector<std::string>& args) const;

 private:
  TempDir tmp_;
};

// How another role that is a server starts: its words from the command word on, the
// variables it needs beside PelkarEnv's, and the text of its start line (on standard error
// or output) that stands right before its "127.0.0.1:PORT".
struct RoleStart {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string addressAfter;
};

// A running `pelkar server --listen 127.0.0.1:0 --data <dataDir>`, or another role. The
// constructor returns once the process logged its address; the destructor stops it
// (SIGTERM, then SIGKILL).
class ServerProcess {
 public:
  explicit ServerProcess(const PelkarEnv& env, std::vector<std::string> extraArgs = {});
  ServerProcess(const PelkarEnv& env, const RoleStart& role);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  pid_t pid() const { return pid_; }

  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "") const {
    return httpRequest(address_, method, target, headers, body);
  }
  HttpReply get(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return request("GET", target, headers);
  }

  void signal(int sig) const;
  // Waits for the process to end; its exit code, or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until a log line containing `text` appeared; false when it did not in time.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string log() const;  // everything the server wrote to standard error so far

 private:
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& addressAfter);
  void readLog(int fd);

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool logClosed_ = false;
  std::thread reader_;
};

}  // namespace pelkar::testing
