#include "platform/sysinfo.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"

namespace pelkar {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string firstLine(const std::string& path) {
  std::string s = slurp(path);
  return std::string(trimSpace(s.substr(0, s.find('\n'))));
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as octal escapes.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool localDiskType(const std::string& t) {
  static const std::set<std::string> kTypes = {
      "ext2", "ext3",  "ext4", "xfs",   "btrfs", "zfs",     "f2fs",     "jfs",    "reiserfs",
      "vfat", "exfat", "ntfs", "ntfs3", "hfs",   "hfsplus", "bcachefs", "nilfs2", "udf"};
  return kTypes.count(t) > 0;
}

// realpath below the fixture root; "" when it does not resolve.
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The /sys/block entry a device node belongs to (the whole disk for a partition); "" when
// the device is no block device we know.
std::string blockDirOf(const std::string& root, const std::string& device) {
  if (device.rfind("/dev/", 0) != 0) return {};
  std::string name = device.substr(5);
  if (name.rfind("mapper/", 0) == 0) return {};
  const std::string block = root + "/sys/block";
  if (exists(block + "/" + name)) return block + "/" + name;
  for (const std::string& disk : listDir(block)) {
    if (exists(block + "/" + disk + "/" + name)) return block + "/" + disk;
  }
  return {};
}

// The USB device directory above a block device in /sys/devices; "" when it is not on USB.
std::string usbDeviceOf(const std::string& root, const std::string& blockDir) {
  std::string p = resolve(blockDir);
  const std::string stop = resolve(root + "/sys");
  while (!p.empty() && p.size() > stop.size()) {
    if (exists(p + "/idVendor") && exists(p + "/idProduct")) return p;
    p = p.substr(0, p.rfind('/'));
  }
  return {};
}

bool removableOrUsb(const std::string& root, const std::string& device) {
  const std::string dir = blockDirOf(root, device);
  if (dir.empty()) return false;
  if (baseName(dir).rfind("loop", 0) == 0) return true;
  if (firstLine(dir + "/removable") == "1") return true;
  return !usbDeviceOf(root, dir).empty();
}

std::string baseNameOf(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

uint64_t toU64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

CpuTimes readCpuTimes(const std::string& root) {
  std::istringstream in(firstLine(root + "/proc/stat"));
  std::string label;
  in >> label;
  CpuTimes t;
  if (label != "cpu") return t;
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  uint64_t v[8] = {};
  for (int i = 0; i < 8 && (in >> v[i]); ++i) {
  }
  for (uint64_t x : v) t.total += x;
  t.idle = v[3] + v[4];
  return t;
}

double cpuPercent(const CpuTimes& a, const CpuTimes& b) {
  if (b.total <= a.total) return 0;
  const double idle = b.idle >= a.idle ? double(b.idle - a.idle) : 0;
  const double pct = (1 - idle / double(b.total - a.total)) * 100;
  return pct < 0 ? 0 : pct;
}

MemInfo readMemInfo(const std::string& root) {
  MemInfo m;
  std::istringstream in(slurp(root + "/proc/meminfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    ls >> key >> kb;
    if (key == "MemTotal:") m.total = kb * 1024;
    if (key == "MemAvailable:") m.available = kb * 1024;
  }
  return m;
}

double memPercent(const MemInfo& m) {
  if (m.total == 0) return 0;
  const uint64_t used = m.available < m.total ? m.total - m.available : 0;
  return double(used) / double(m.total) * 100;
}

std::vector<MountEntry> fixedMounts(const std::string& root) {
  std::vector<MountEntry> all;
  std::istringstream in(slurp(root + "/proc/self/mounts"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    MountEntry e;
    if (!(ls >> e.device >> e.mount >> e.type)) continue;
    e.device = unescapeMount(e.device);
    e.mount = unescapeMount(e.mount);
    all.push_back(e);
  }
  std::vector<MountEntry> out;
  std::set<std::string> seen;
  // The last mount on "/" is the one that is visible.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->mount == "/") {
      out.push_back(*it);
      seen.insert(it->device);
      break;
    }
  }
  for (const MountEntry& e : all) {
    if (e.mount == "/" || !localDiskType(e.type)) continue;
    if (seen.count(e.device) || removableOrUsb(root, e.device)) continue;
    seen.insert(e.device);
    out.push_back(e);
  }
  return out;
}

std::vector<DriveSpace> fixedDrives(const std::string& root) {
  std::vector<DriveSpace> out;
  for (const MountEntry& m : fixedMounts(root)) {
    struct statvfs s {};
    if (::statvfs((root + m.mount).c_str(), &s) != 0) continue;
    DriveSpace d{m.mount, uint64_t(s.f_blocks) * s.f_frsize, uint64_t(s.f_bfree) * s.f_frsize};
    if (d.total > 0) out.push_back(d);
  }
  return out;
}

std::string readOSName(const std::string& root) {
  std::string pretty;
  std::istringstream in(slurp(root + "/etc/os-release"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v(trimSpace(line.substr(12)));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    pretty = v;
  }
  if (pretty.empty()) return {};
  const std::string kernel = firstLine(root + "/proc/sys/kernel/osrelease");
  return kernel.empty() ? pretty : pretty + " (" + kernel + ")";
}

std::string readMachineID(const std::string& root) {
  return firstLine(root + "/etc/machine-id");
}

HardwareInfo readHardware(const std::string& root) {
  HardwareInfo h;
  std::istringstream in(slurp(root + "/proc/cpuinfo"));
  int64_t processors = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = trimSpace(std::string_view(line).substr(0, colon));
    if (key == "processor") ++processors;
    if (key == "model name" && h.cpuModel.empty()) {
      h.cpuModel = std::string(trimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  // Every CPU the system knows of, online or not, as the configured count counts them.
  for (const std::string& n : listDir(root + "/sys/devices/system/cpu")) {
    if (n.size() > 3 && n.rfind("cpu", 0) == 0 &&
        std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ++h.cores;
    }
  }
  if (h.cores == 0) h.cores = processors;
  h.ramTotal = readMemInfo(root).total;
  h.uptime = toU64(firstLine(root + "/proc/uptime"));
  const std::string dmi = root + "/sys/class/dmi/id/";
  h.model = firstLine(dmi + "product_name");
  h.make = firstLine(dmi + "sys_vendor");
  h.serial = firstLine(dmi + "product_serial");
  return h;
}

HostNames readHostNames() {
  HostNames n;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return n;
  n.hostname = buf;
  n.fqdn = n.hostname;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(buf, nullptr, &hints, &res) == 0) {
    if (res && res->ai_canonname) n.fqdn = res->ai_canonname;
    ::freeaddrinfo(res);
  }
  const size_t dot = n.fqdn.find('.');
  if (dot != std::string::npos) n.domain = n.fqdn.substr(dot + 1);
  return n;
}

std::string loggedInUser(const ProcessRunner& run) {
  ProcessResult seat = run({"loginctl", "show-seat", "seat0", "-p", "ActiveSession", "--value"});
  const std::string session(trimSpace(seat.output));
  if (seat.exitCode == 0 && !session.empty()) {
    ProcessResult user = run({"loginctl", "show-session", session, "-p", "Name", "--value"});
    const std::string name(trimSpace(user.output));
    if (user.exitCode == 0 && !name.empty()) return name;
  }
  std::string found;
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type == USER_PROCESS && u->ut_user[0] != '\0') {
      found.assign(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
      break;
    }
  }
  ::endutxent();
  return found;
}

std::vector<std::string> parseSoftware(const std::string& out, size_t limit) {
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = split(line, "\t");
    if (f.size() < 5 || f[0].empty()) continue;
    const std::string& priority = f[2];
    const std::string& section = f[3];
    if (f[4].rfind("ii", 0) != 0) continue;
    if (priority == "required" || priority == "important") continue;
    const std::string area = baseNameOf(section);
    if (area == "libs" || area == "oldlibs" || area == "libdevel") continue;
    names.insert(f[1].empty() ? f[0] : f[0] + " " + f[1]);
  }
  std::vector<std::string> list(names.begin(), names.end());
  if (list.size() > limit) list.resize(limit);
  return list;
}

std::vector<std::string> installedSoftware(const ProcessRunner& run, size_t limit) {
  ProcessResult r = run({"dpkg-query", "-W", "-f",
                         "${binary:Package}\\t${Version}\\t${Priority}\\t${Section}\\t${db:Status-"
                         "Abbrev}\\n"});
  if (r.exitCode != 0) return {};
  return parseSoftware(r.output, limit);
}

std::vector<PrinterEntry> readPrinters(const ProcessRunner& run) {
  std::vector<PrinterEntry> out;
  ProcessResult devices = run({"lpstat", "-v"});
  if (devices.exitCode != 0) return out;
  std::string def;
  ProcessResult d = run({"lpstat", "-d"});
  if (d.exitCode == 0) {
    const size_t colon = d.output.find(':');
    if (colon != std::string::npos) def = std::string(trimSpace(d.output.substr(colon + 1)));
  }
  std::istringstream in(devices.output);
  for (std::string line; std::getline(in, line);) {
    // "device for NAME: URI"
    constexpr std::string_view kLead = "device for ";
    if (line.rfind(kLead, 0) != 0) continue;
    const size_t colon = line.find(": ", kLead.size());
    if (colon == std::string::npos) continue;
    PrinterEntry p;
    p.name = line.substr(kLead.size(), colon - kLead.size());
    p.uri = std::string(trimSpace(line.substr(colon + 2)));
    p.isDefault = p.name == def;
    const size_t scheme = p.uri.find("://");
    const std::string kind = scheme == std::string::npos ? "" : p.uri.substr(0, scheme);
    p.local = !(kind == "socket" || kind == "ipp" || kind == "ipps" || kind == "lpd" ||
                kind == "http" || kind == "https" || kind == "smb" || kind == "dnssd");
    if (!p.local && scheme != std::string::npos) {
      std::string host = p.uri.substr(scheme + 3);
      host = host.substr(0, host.find_first_of("/?"));
      if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
      if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
      } else if (const size_t c = host.find(':'); c != std::string::npos) {
        host = host.substr(0, c);
      }
      p.host = host;
    }
    ProcessResult opts = run({"lpoptions", "-p", p.name});
    if (opts.exitCode == 0) {
      // key=value pairs; values with blanks are quoted with single quotes.
      const std::string& o = opts.output;
      auto value = [&o](std::string_view key) -> std::string {
        const std::string k = std::string(key) + "=";
        size_t at = 0;
        while ((at = o.find(k, at)) != std::string::npos) {
          if (at == 0 || o[at - 1] == ' ') break;
          at += k.size();
        }
        if (at == std::string::npos) return {};
        at += k.size();
        if (at < o.size() && o[at] == '\'') {
          const size_t end = o.find('\'', at + 1);
          return o.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        }
        return o.substr(at, o.find_first_of(" \n", at) - at);
      };
      p.model = value("printer-make-and-model");
      p.shared = value("printer-is-shared") == "true";
    }
    out.push_back(p);
  }
  return out;
}

std::vector<UsbDisk> readUsbDisks(const std::string& root) {
  std::vector<UsbDisk> out;
  const std::string block = root + "/sys/block";
  for (const std::string& name : listDir(block)) {
    const std::string dir = block + "/" + name;
    const std::string usb = usbDeviceOf(root, dir);
    if (usb.empty()) continue;
    UsbDisk d;
    d.vid = firstLine(usb + "/idVendor");
    d.pid = firstLine(usb + "/idProduct");
    d.serial = firstLine(usb + "/serial");
    d.vendor = firstLine(dir + "/device/vendor");
    d.product = firstLine(dir + "/device/model");
    if (d.vendor.empty()) d.vendor = firstLine(usb + "/manufacturer");
    if (d.product.empty()) d.product = firstLine(usb + "/product");
    d.name = d.product.empty() ? name : d.product;
    d.sizeBytes = toU64(firstLine(dir + "/size")) * 512;  // always in 512-byte sectors
    out.push_back(d);
  }
  return out;
}

bool watchableServiceName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    // A blank and "$" pass a watch list's rule but no unit is ever named with them.
    if (!ok) return false;
  }
  return name.front() != '-' && name.front() != '.';
}

std::vector<UnitState> serviceStates(const std::vector<std::string>& names,
                                     const ProcessRunner& run) {
  std::vector<std::string> asked;
  for (const std::string& n : names) {
    if (watchableServiceName(n)) asked.push_back(n);
  }
  std::vector<UnitState> out;
  if (asked.empty()) return out;
  std::vector<std::string> argv = {"systemctl", "show", "-p",
                                   "Id,Description,LoadState,ActiveState", "--"};
  argv.insert(argv.end(), asked.begin(), asked.end());
  ProcessResult r = run(argv);
  if (r.exitCode != 0) return out;
  // One block per name, in the order given, separated by empty lines.
  std::vector<std::map<std::string, std::string>> blocks(1);
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (size_t i = 0; i < asked.size() && i < blocks.size(); ++i) {
    auto& b = blocks[i];
    if (b["LoadState"] != "loaded") continue;
    const std::string& a = b["ActiveState"];
    std::string status = a;
    if (a == "active") status = "Running";
    if (a == "inactive" || a == "failed") status = "Stopped";
    if (a == "activating") status = "StartPending";
    if (a == "deactivating") status = "StopPending";
    out.push_back({asked[i], b["Description"], status});
  }
  return out;
}

}  // namespace pelkar
