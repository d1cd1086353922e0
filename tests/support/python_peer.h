#pragma once
// A python3 test peer from tests/support/ started as a child process on a free loopback
// port: the script prints "PORT <n>" once it listens and appends what it receives to a
// record file, one JSON object a line. The destructor kills and reaps it.

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelkar::testing {

class PythonPeer {
 public:
  // `script` is a file name inside tests/support/; throws std::runtime_error when the peer
  // does not report its port.
  PythonPeer(const std::string& script, std::vector<std::string> args);
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The records of a JSON-lines file, oldest first; none when the file does not exist yet.
std::vector<nlohmann::json> readJsonLines(const std::string& path);

}  // namespace pelkar::testing
