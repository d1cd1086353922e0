#include "agent/collector.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "platform/sysinfo.h"

namespace pelkar {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class LinuxCollector : public agentCollector {
 public:
  LinuxCollector(std::string root, ProcessRunner run)
      : root_(std::move(root)), run_(std::move(run)) {}

  Inventory inventory() override {
    Inventory inv;
    const HardwareInfo hw = readHardware(root_);
    inv.cpu_model = hw.cpuModel;
    inv.cores = hw.cores;
    inv.ram_total = hw.ramTotal;
    inv.uptime = hw.uptime;
    inv.model = hw.model;
    inv.make = hw.make;
    inv.serial = hw.serial;
    const HostNames names = readHostNames();
    inv.dns_name = names.fqdn;
    inv.domain = names.domain;
    inv.logged_in = loggedInUser(run_);
    inv.software = installedSoftware(run_);
    std::vector<PrinterInfo> printers;
    for (const PrinterEntry& p : readPrinters(run_)) {
      PrinterInfo i;
      i.name = p.name;
      i.model = p.model;
      i.driver = p.model;
      i.port = p.uri;
      i.ip = p.host;
      i.shared = p.shared;
      i.isDefault = p.isDefault;
      i.local = p.local;
      printers.push_back(i);
    }
    if (!printers.empty()) inv.printers = printers;
    std::vector<MediaInfo> media;
    for (const UsbDisk& d : readUsbDisks(root_)) {
      MediaInfo m;
      m.name = d.name;
      m.vendor = d.vendor;
      m.product = d.product;
      m.serial = d.serial;
      m.instance = "USB\\VID_" + upper(d.vid) + "&PID_" + upper(d.pid) + "\\" + d.serial;
      std::tie(m.vid, m.pid) = parseVidPid(m.instance);
      m.hwid = m.instance.substr(0, m.instance.rfind('\\'));
      m.size_gb = int64_t(d.sizeBytes / (uint64_t(1) << 30));
      media.push_back(m);
    }
    if (!media.empty()) inv.media = media;
    return inv;
  }

  std::string machineID() override { return readMachineID(root_); }

  std::string osName() override {
    if (!osCache_.empty()) return osCache_;
    osCache_ = readOSName(root_);
    return osCache_.empty() ? "Linux" : osCache_;
  }

  LoadSample sample() override {
    const CpuTimes a = readCpuTimes(root_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const CpuTimes b = readCpuTimes(root_);
    LoadSample s;
    s.cpu = cpuPercent(a, b);
    s.mem = memPercent(readMemInfo(root_));
    for (const DriveSpace& d : fixedDrives(root_)) {
      const double used = double(d.total - std::min(d.free, d.total)) / double(d.total) * 100;
      s.disks.push_back({d.mount, d.total, d.free, round1(used)});
    }
    return s;
  }

  std::vector<Service> services(const std::vector<std::string>& names) override {
    std::vector<Service> out;
    for (const UnitState& u : serviceStates(names, run_))
      out.push_back({u.name, u.display, u.status});
    return out;
  }

 private:
  std::string root_;
  ProcessRunner run_;
  std::string osCache_;
};

std::string hexRunAfter(const std::string& up, std::string_view marker) {
  const size_t at = up.find(marker);
  if (at == std::string::npos) return {};
  size_t end = at + marker.size();
  while (end < up.size() && std::isxdigit(static_cast<unsigned char>(up[end]))) ++end;
  return up.substr(at + marker.size(), end - at - marker.size());
}

}  // namespace

std::unique_ptr<agentCollector> linuxCollector(std::string root, ProcessRunner run) {
  return std::make_unique<LinuxCollector>(std::move(root), std::move(run));
}

std::pair<std::string, std::string> parseVidPid(const std::string& instance) {
  std::string up = instance;
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  return {hexRunAfter(up, "VID_"), hexRunAfter(up, "PID_")};
}

}  // namespace pelkar
