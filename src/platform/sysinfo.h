#pragma once
// What the agent reports about this computer, read from /proc, /sys, /etc and a few system
// programs. Every reader takes the root of the tree it reads ("" for the running system), so
// tests run on fixture trees. Nothing here throws: what cannot be read is empty or zero, as a
// report must go out whatever the machine lets us see.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pelkar {

// /proc/stat's first line; iowait counts as idle, since a waiting processor is free to work.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
CpuTimes readCpuTimes(const std::string& root);
// Percent busy between two readings; 0 when no time passed.
double cpuPercent(const CpuTimes& a, const CpuTimes& b);

// /proc/meminfo: MemTotal and MemAvailable in bytes.
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};
MemInfo readMemInfo(const std::string& root);
double memPercent(const MemInfo& m);  // 0 with a total of 0

struct MountEntry {
  std::string device, mount, type;
};
// The fixed drives' mounts from /proc/self/mounts: "/" always, then every other local disk
// file system that is not on a loop, removable or USB device, each file system once.
std::vector<MountEntry> fixedMounts(const std::string& root);

struct DriveSpace {
  std::string mount;
  uint64_t total = 0;
  uint64_t free = 0;
};
// statvfs of every fixed mount (below `root`); drives of total size 0 are left out.
std::vector<DriveSpace> fixedDrives(const std::string& root);

// PRETTY_NAME of /etc/os-release and the kernel release in parentheses; "" when unreadable.
std::string readOSName(const std::string& root);
std::string readMachineID(const std::string& root);

struct HardwareInfo {
  std::string cpuModel;
  int64_t cores = 0;
  uint64_t ramTotal = 0;
  uint64_t uptime = 0;  // seconds
  std::string model, make, serial;
};
HardwareInfo readHardware(const std::string& root);

// The host's fully qualified name and its domain part (after the first dot).
struct HostNames {
  std::string hostname, fqdn, domain;
};
HostNames readHostNames();

// The user of the active session on seat0 (logind), else the first login in utmp.
std::string loggedInUser(const ProcessRunner& run);

// Installed packages as "name version", without those of priority required or important
// and the library sections: the parts of the system itself, not programs someone chose.
// Sorted in byte order, unique, at most `limit`.
std::vector<std::string> installedSoftware(const ProcessRunner& run, size_t limit = 1500);
// The same filter over dpkg-query's output lines (package, version, priority, section,
// status, separated by tabs).
std::vector<std::string> parseSoftware(const std::string& out, size_t limit = 1500);

struct PrinterEntry {
  std::string name, model, uri, host;
  bool isDefault = false, shared = false, local = false;
};
// The CUPS queues, when CUPS is there (none otherwise).
std::vector<PrinterEntry> readPrinters(const ProcessRunner& run);

struct UsbDisk {
  std::string name, vendor, product, serial, vid, pid;
  uint64_t sizeBytes = 0;
};
// Disks in /sys/block that hang on a USB device.
std::vector<UsbDisk> readUsbDisks(const std::string& root);

struct UnitState {
  std::string name, display, status;
};
// Whether the agent may pass `name` on: the characters a watched service name may have,
// narrowed to those systemd accepts in a unit name.
bool watchableServiceName(const std::string& name);
// The watched services that exist, in the order asked, with the state named as the
// console expects it ("Running", "Stopped", …). One `systemctl show` for all of them.
std::vector<UnitState> serviceStates(const std::vector<std::string>& names,
                                     const ProcessRunner& run);

}  // namespace pelkar
