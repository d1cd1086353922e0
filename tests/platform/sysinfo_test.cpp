// The system readers on fixture trees (which mounts count as drives, USB disks, the service
// query) and on this machine against the system's own tools.
#include "platform/sysinfo.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "platform/process.h"
#include "platform/service_unit.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A disk on USB as sysfs shows it: /sys/block/NAME links into the USB device's tree.
void usbDisk(const std::string& root, const std::string& name) {
  const std::string usb = root + "/sys/devices/pci0000:00/usb1/1-2";
  put(usb + "/idVendor", "0781\n");
  put(usb + "/idProduct", "55ab\n");
  put(usb + "/serial", "4C530001\n");
  const std::string scsi = usb + "/1-2:1.0/host6/target6:0:0/6:0:0:0";
  put(scsi + "/vendor", "SanDisk \n");
  put(scsi + "/model", "Ultra           \n");
  const std::string dev = scsi + "/block/" + name;
  put(dev + "/size", std::to_string(62521344) + "\n");  // 32 GB in 512-byte sectors
  put(dev + "/removable", "1\n");
  fs::create_directories(dev + "/" + name + "1");
  fs::create_directory_symlink(fs::path(scsi), dev + "/device");
  fs::create_directories(root + "/sys/block");
  fs::create_directory_symlink(fs::path(dev), root + "/sys/block/" + name);
}

TEST(FixedDrives, OnlyLocalDisksAndRootOnce) {
  TempDir t;
  const std::string root = t.path();
  put(root + "/proc/self/mounts",
      "overlay / overlay rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/loop1 /mnt/image ext4 rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "//nas/share /mnt/smb cifs rw 0 0\n"
      "sshfs#me@h: /mnt/fuse fuse.sshfs rw 0 0\n"
      "/dev/sdb1 /media/stick vfat rw 0 0\n"
      "/dev/sda2 /home ext4 rw 0 0\n"
      "/dev/sda2 /srv/bind ext4 rw 0 0\n"
      "/dev/sda3 /mnt/my\\040data xfs rw 0 0\n");
  put(root + "/sys/block/sda/removable", "0\n");
  fs::create_directories(root + "/sys/block/sda/sda2");
  fs::create_directories(root + "/sys/block/sda/sda3");
  fs::create_directories(root + "/sys/block/loop1");
  usbDisk(root, "sdb");
  std::vector<std::string> mounts;
  for (const MountEntry& m : fixedMounts(root)) mounts.push_back(m.mount);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/home", "/mnt/my data"}));
}

TEST(FixedDrives, ThisMachineMatchesStatF) {
  // Size and free bytes of a mount as stat(1) reports them.
  const auto statF = [](const std::string& mount) {
    const auto r = testing::runTool("stat -f -c '%b %f %S' '" + mount + "'", false);
    std::istringstream in(r.out);
    uint64_t blocks = 0, freeBlocks = 0, size = 0;
    in >> blocks >> freeBlocks >> size;
    return std::pair{blocks * size, freeBlocks * size};
  };
  const std::vector<DriveSpace> mounts = fixedDrives("");
  ASSERT_FALSE(mounts.empty());
  EXPECT_EQ(mounts[0].mount, "/");
  // Free space moves while other tests and builds write, by any amount: the reading is taken
  // between two of stat's, and within 64 MiB of the span they mark is the same drive.
  std::vector<std::pair<uint64_t, uint64_t>> before;
  for (const DriveSpace& d : mounts) before.push_back(statF(d.mount));
  const std::vector<DriveSpace> drives = fixedDrives("");
  ASSERT_EQ(drives.size(), mounts.size());
  for (size_t i = 0; i < drives.size(); ++i) {
    const DriveSpace& d = drives[i];
    const auto [total, freeAfter] = statF(d.mount);
    EXPECT_EQ(d.total, total) << d.mount;
    const uint64_t slack = uint64_t(64) << 20;
    const uint64_t low = std::min(before[i].second, freeAfter),
                   high = std::max(before[i].second, freeAfter);
    EXPECT_GE(d.free + slack, low) << d.mount;
    EXPECT_LE(d.free, high + slack) << d.mount;
  }
}

TEST(UsbDisks, AStickOnUsb) {
  TempDir t;
  usbDisk(t.path(), "sdb");
  fs::create_directories(t.path() + "/sys/block/sda");
  const std::vector<UsbDisk> disks = readUsbDisks(t.path());
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "Ultra");
  EXPECT_EQ(disks[0].vendor, "SanDisk");
  EXPECT_EQ(disks[0].vid, "0781");
  EXPECT_EQ(disks[0].pid, "55ab");
  EXPECT_EQ(disks[0].serial, "4C530001");
  EXPECT_EQ(disks[0].sizeBytes, 62521344ull * 512);
}

TEST(Readers, LoadAndIdentityFiles) {
  TempDir t;
  const std::string root = t.path();
  // user nice system idle iowait irq softirq steal
  put(root + "/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n");
  put(root + "/proc/meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n");
  put(root + "/etc/os-release",
      "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  put(root + "/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  put(root + "/etc/machine-id", "0123abcd\n");
  const CpuTimes a = readCpuTimes(root);
  EXPECT_EQ(a.total, 1000u);
  EXPECT_EQ(a.idle, 800u);  // iowait counts as idle
  EXPECT_DOUBLE_EQ(cpuPercent({800, 1000}, {1400, 2000}), 40.0);
  EXPECT_EQ(cpuPercent(a, a), 0.0);
  EXPECT_DOUBLE_EQ(memPercent(readMemInfo(root)), 75.0);
  EXPECT_EQ(readOSName(root), "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
  EXPECT_EQ(readOSName(root + "/nothing"), "");
  EXPECT_EQ(readMachineID(root), "0123abcd");
}

TEST(Readers, ThisMachine) {
  const HardwareInfo hw = readHardware("");
  EXPECT_EQ(std::to_string(hw.cores), trimmed(testing::runTool("nproc --all").out));
  EXPECT_GT(hw.ramTotal, 0u);
  std::ifstream id("/etc/machine-id");
  std::string want;
  if (id >> want) {
    EXPECT_EQ(readMachineID(""), want);
  }

  std::set<std::string> lines;
  std::istringstream in(testing::runTool("dpkg-query -W", false).out);
  for (std::string l; std::getline(in, l);) {
    const size_t tab = l.find('\t');
    lines.insert(tab + 1 == l.size() ? l.substr(0, tab)
                                     : l.substr(0, tab) + " " + l.substr(tab + 1));
  }
  const std::vector<std::string> sw = installedSoftware(defaultRunner());
  ASSERT_FALSE(sw.empty());
  for (const std::string& s : sw) EXPECT_TRUE(lines.count(s)) << s;
  EXPECT_TRUE(std::is_sorted(sw.begin(), sw.end()));
}

TEST(Software, SystemPartsAndLibrariesLeftOut) {
  const std::string out =
      "bash\t5.2\trequired\tshells\tii \n"
      "openssl\t3.0\toptional\tutils\tii \n"
      "libssl3\t3.0\toptional\tlibs\tii \n"
      "libfoo-dev\t1\toptional\tlibdevel\tii \n"
      "libqt\t5\toptional\tkde/libs\tii \n"
      "gimp\t2.10\toptional\tgraphics\tii \n"
      "removed\t1\toptional\tutils\trc \n"
      "curl\t7.88\toptional\tweb\tii \n"
      "curl\t7.88\toptional\tweb\tii \n"
      "vim\t9.0\timportant\teditors\tii \n";
  EXPECT_EQ(parseSoftware(out),
            (std::vector<std::string>{"curl 7.88", "gimp 2.10", "openssl 3.0"}));
  EXPECT_EQ(parseSoftware(out, 2), (std::vector<std::string>{"curl 7.88", "gimp 2.10"}));
}

TEST(Services, NamesFilteredStatesMapped) {
  std::vector<std::vector<std::string>> calls;
  ProcessRunner run = [&calls](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return ProcessResult{
        0,
        "Id=ssh.service\nDescription=OpenBSD Secure Shell server\nLoadState=loaded\n"
        "ActiveState=active\n\n"
        "Id=gone.service\nDescription=gone.service\nLoadState=not-found\n"
        "ActiveState=inactive\n\n"
        "Id=cron.service\nDescription=Cron\nLoadState=loaded\nActiveState=failed\n\n"
        "Id=db.service\nDescription=DB\nLoadState=loaded\nActiveState=activating\n\n"
        "Id=web.service\nDescription=Web\nLoadState=loaded\n"
        "ActiveState=deactivating\n",
        ""};
  };
  const auto states = serviceStates(
      {"ssh", "x'; reboot", "a;b", "gone", "cron", "MSSQL$INST", "db", "we b", "web", "ümlaut"},
      run);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "show", "-p",
                                                "Id,Description,LoadState,ActiveState", "--", "ssh",
                                                "gone", "cron", "db", "web"}));
  std::vector<std::string> got;
  for (const UnitState& s : states) got.push_back(s.name + "=" + s.status);
  EXPECT_EQ(got, (std::vector<std::string>{"ssh=Running", "cron=Stopped", "db=StartPending",
                                           "web=StopPending"}));
  EXPECT_EQ(states[0].display, "OpenBSD Secure Shell server");

  calls.clear();
  EXPECT_TRUE(serviceStates({"a'b", "c;d"}, run).empty());
  EXPECT_TRUE(calls.empty());
}

TEST(ServiceUnitFile, PassesSystemdVerification) {
  TempDir t;
  const std::string program = t.file("opt dir/pelkar-agent");
  put(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  const std::string unit = t.file("pelkar-agent.service");
  put(unit, ServiceUnit::unitText(program));
  const auto r = testing::runTool("systemd-analyze verify '" + unit + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(t.path()), std::string::npos) << r.out;
  const std::string text = readFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + program + "\" agent run\n"), std::string::npos);
  EXPECT_EQ(text.find("Restart="), std::string::npos);
  EXPECT_EQ(ServiceUnit::unitText("/usr/bin/pelkar"),
            "[Unit]\n"
            "Description=Pelkar-Agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/bin/pelkar\" agent run\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(DetachedStart, InputArrivesAndNoChildIsLeft) {
  TempDir t;
  const std::string out = t.file("seen.txt");
  startDetached(
      {"/bin/sh", "-c",
       "read -r x; echo \"$x $$\" > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'"},
      "geheim\n");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours to reap
  std::string seen;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       seen.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out);
    std::getline(in, seen);
  }
  EXPECT_EQ(seen.rfind("geheim ", 0), 0u) << seen;
  EXPECT_THROW(startDetached({t.file("missing")}), Error);
}

}  // namespace
}  // namespace pelkar
