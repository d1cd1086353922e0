#pragma once
// The agent's only source of measurements, identity and inventory. No operation fails: what
// cannot be read is empty or a default, so a report always goes out.

#include <memory>
#include <string>
#include <vector>

#include "agent/protocol.h"
#include "platform/process.h"

namespace pelkar {

struct LoadSample {
  double cpu = 0;  // percent busy over about one second, unrounded
  double mem = 0;  // percent of physical memory in use, unrounded
  std::vector<Disk> disks;
};

class agentCollector {
 public:
  virtual ~agentCollector() = default;
  virtual Inventory inventory() = 0;
  virtual std::string machineID() = 0;
  virtual std::string osName() = 0;
  virtual LoadSample sample() = 0;
  virtual std::vector<Service> services(const std::vector<std::string>& names) = 0;
};

// This computer, read below `root` ("" for the running system), with `run` for the system
// programs (systemctl, dpkg-query, loginctl, CUPS). The load sample waits one second.
std::unique_ptr<agentCollector> linuxCollector(std::string root = "",
                                               ProcessRunner run = defaultRunner());

// `parseVidPid`: the hexadecimal runs after "VID_" and "PID_" of an instance path, upper-cased.
std::pair<std::string, std::string> parseVidPid(const std::string& instance);

}  // namespace pelkar
