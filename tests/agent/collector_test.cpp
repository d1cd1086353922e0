// The Linux collector's records on a fixture tree: a USB stick as the console's media
// inventory reads it, and the OS name's fallback.
#include "agent/collector.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelkar {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories first. The unnamed stream closes at the end of its statement,
// so the collector can read the file straight away.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Every command fails with status 1 and no output, so the inventory can draw only on the fixture
// tree.
ProcessRunner nothingInstalled() {
  return [](const std::vector<std::string>&) { return ProcessResult{1, "", ""}; };
}

TEST(LinuxCollector, UsbStickBecomesOneMediaEntry) {
  testing::TempDir t;
  // Vendor ID, product ID and serial lie at the USB device, several levels above the SCSI node
  // with the disk, as in sysfs.
  const std::string usb = t.path() + "/sys/devices/pci0000:00/usb1/1-2";
  put(usb + "/idVendor", "0781\n");
  put(usb + "/idProduct", "55ab\n");
  put(usb + "/serial", "4C530001\n");
  const std::string scsi = usb + "/1-2:1.0/host6/target6:0:0/6:0:0:0";
  put(scsi + "/vendor", "SanDisk \n");
  put(scsi + "/model", "Ultra\n");
  // Counted in sectors of 512 bytes: 62521344 * 512 = 32010928128 bytes, or about 29.8 GiB, which
  // is expected as 29.
  put(scsi + "/block/sdb/size", "62521344\n");
  fs::create_directory_symlink(fs::path(scsi), scsi + "/block/sdb/device");
  // The link's parent directory must exist, because creating a symlink does not create it.
  fs::create_directories(t.path() + "/sys/block");
  fs::create_directory_symlink(fs::path(scsi + "/block/sdb"), t.path() + "/sys/block/sdb");

  const Inventory inv = linuxCollector(t.path(), nothingInstalled())->inventory();
  ASSERT_TRUE(inv.media.has_value());
  ASSERT_EQ(inv.media->size(), 1u);
  const MediaInfo& m = inv.media->front();
  EXPECT_EQ(m.name, "Ultra");
  EXPECT_EQ(m.vendor, "SanDisk");
  EXPECT_EQ(m.vid, "0781");
  // The fixture has "55ab", so this also checks the change to upper case.
  EXPECT_EQ(m.pid, "55AB");
  EXPECT_EQ(m.instance, "USB\\VID_0781&PID_55AB\\4C530001");
  EXPECT_EQ(m.hwid, "USB\\VID_0781&PID_55AB");
  EXPECT_EQ(m.size_gb, 29);  // 32 GB are 29 GiB, the fraction dropped
  EXPECT_FALSE(inv.printers.has_value());
  EXPECT_FALSE(inv.events.has_value());
}

// The same collector is asked twice, so a fallback kept from the first call would fail the second.
TEST(LinuxCollector, OsNameFallsBackUntilItCanBeRead) {
  testing::TempDir t;
  auto col = linuxCollector(t.path(), nothingInstalled());
  EXPECT_EQ(col->osName(), "Linux");
  put(t.path() + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  put(t.path() + "/proc/sys/kernel/osrelease", "6.1.0\n");
  EXPECT_EQ(col->osName(), "Debian GNU/Linux 12 (bookworm) (6.1.0)");
}

// The prefix is matched in either case and the digits come back in upper case. Without them both
// parts are empty.
TEST(LinuxCollector, VidPidFromInstancePaths) {
  struct Case {
    std::string in, vid, pid;
  } cases[] = {{"usb\\vid_0a5c&pid_21e8\\5C", "0A5C", "21E8"},
               {"USB\\VID_0781&PID_5567\\X", "0781", "5567"},
               {"SCSI\\DISK&VEN_X", "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseVidPid(c.in), std::make_pair(c.vid, c.pid)) << c.in;
  }
}

}  // namespace
}  // namespace pelkar
