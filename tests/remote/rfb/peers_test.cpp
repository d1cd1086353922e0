// The RFB client and host against real peers: TigerVNC's Xvnc, vncsnapshot and a viewer built
// on libvncclient, all on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "remote/rfb/client.h"
#include "remote/rfb/host_fixture.h"
#include "support/ports.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace rfbpeerstest {
namespace {

using namespace rfbtest;
using pelkar::testing::runTool;
using pelkar::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads raw bytes, so JPEG and PPM data stay unchanged. A file that can't be opened gives an empty
// string, which decodeJpeg and readPPM both answer with an empty result.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `vncpasswd -f` of the password into a file of the directory.
std::string passwordFile(const TempDir& dir, const std::string& password) {
  const std::string path = dir.file("passwd");
  auto r = runTool(fmt::format("printf '%s\\n' '{}' | vncpasswd -f > {}", password, path));
  EXPECT_EQ(r.status, 0) << r.out;
  return path;
}

// An Xvnc on a free display and port; its log goes to a file of the directory. Xvnc picks
// the display itself and names it, and the port is held for it, so that a test beside can
// take neither before Xvnc has them.
class Xvnc {
 public:
  Xvnc(const TempDir& dir, const std::vector<std::string>& security) : log_(dir.file("xvnc.log")) {
    port_ = held_.port();
    // Xvnc writes its display number and a line feed into this pipe. Both ends close on exec, so
    // Xvnc keeps only the copy named in -displayfd.
    int named[2];
    if (::pipe2(named, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The write end once more without O_CLOEXEC: the number Xvnc is told.
    const int out = ::fcntl(named[1], F_DUPFD, 3);
    std::vector<std::string> args = {"Xvnc",
                                     "-displayfd",
                                     std::to_string(out),
                                     "-rfbport",
                                     std::to_string(port_),
                                     "-interface",
                                     "127.0.0.1",
                                     "-nolisten",
                                     "tcp",
                                     "-geometry",
                                     "1024x768",
                                     "-depth",
                                     "24"};
    args.insert(args.end(), security.begin(), security.end());
    // argv points into the strings of args, so args must not change from here until execvp.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This descriptor closes on exec, but dup2 makes copies 1 and 2 without that flag, so Xvnc
    // keeps writing to the log through them.
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execvp("Xvnc", argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process. The pipe closes with the child, so the parent reads end of file
      // instead of a number.
      _exit(127);
    }
    ::close(out);
    ::close(named[1]);
    // The parent's own write ends had to be closed first, or the read below would block for good
    // if Xvnc died without writing. The bytes "12\n" give the number "12".
    std::string number;
    char c;
    while (::read(named[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(named[0]);
    if (number.empty()) {
      ::close(fd);
      // Returning instead of throwing leaves a complete object, so the destructor still ends and
      // reaps the child.
      ADD_FAILURE() << "Xvnc names no display: " << readFile(log_);
      return;
    }
    display_ = std::stoi(number);
    ::close(fd);
    // Ready once the port accepts; a busy machine may take long to start it.
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    // A failed dial throws Error and is tried again after 50 ms. The first connection that
    // succeeds is closed at once, as it only proves that the server listens.
    while (std::chrono::steady_clock::now() < end) {
      try {
        tcpDial(address(), seconds(1))->close();
        return;
      } catch (const Error&) {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    ADD_FAILURE() << "Xvnc does not listen: " << readFile(log_);
  }
  // Waits after the signal, so no zombie stays behind. The tests declare their TempDir before the
  // server, so the directory outlives the process that writes its log there.
  ~Xvnc() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string display() const { return fmt::format(":{}", display_); }
  std::string log() const { return readFile(log_); }

 private:
  std::string log_;
  pelkar::testing::HeldPort held_;
  int display_ = 0, port_ = 0;
  pid_t pid_ = -1;
};

// Waits until a snapshot of the client satisfies `ok`.
rgbaPicture waitPicture(rfbClient& c, const std::function<bool(const rgbaPicture&)>& ok) {
  // On a timeout the test is marked as failed but goes on with the last picture seen, or an empty
  // one if no snapshot came.
  rgbaPicture last;
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (auto p = c.snapshot()) {
      last = *p;
      if (ok(last)) return last;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ADD_FAILURE() << "no fitting picture";
  return last;
}

// Gives an empty string when f throws nothing, so a comparison with an expected message fails then
// too. Exceptions of other types pass through.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(RfbPeers, ClientAgainstXvncWithVncAuth) {
  TempDir dir;
  const std::string pw = passwordFile(dir, "geheim1");
  Xvnc x(dir, {"-SecurityTypes", "VncAuth", "-PasswordFile", pw});
  ASSERT_EQ(runTool(fmt::format("xsetroot -display {} -solid '#336699'", x.display())).status, 0);
  {
    auto client = rfbDialOpt(x.address(), "geheim1", seconds(60), rfbPeer{});
    // run() works on a thread of its own, so that this one can take snapshots while the connection
    // is served.
    auto running = std::async(std::launch::async, [&] { client->run(); });
    rgbaPicture p = waitPicture(*client, [](const rgbaPicture& p) {
      const uint8_t* d = p.at(500, 400);
      return d[0] == 0x33 && d[1] == 0x66 && d[2] == 0x99;
    });
    EXPECT_EQ(p.W, 1024);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.at(10, 10)), 4), "\x33\x66\x99\xff");
    // A new framebuffer size arrives as DesktopSize.
    auto r = runTool(fmt::format("xrandr -display {} --fb 1280x800", x.display()));
    ASSERT_EQ(r.status, 0) << r.out;
    p = waitPicture(*client, [](const rgbaPicture& p) { return p.W == 1280; });
    EXPECT_EQ(p.H, 800);
    // Close() makes run() end with rfbClosed, and get() rethrows that on this thread.
    client->Close();
    EXPECT_THROW(running.get(), rfbClosed);
  }
  // The server's statistics at the end of the connection name the encoding it used.
  std::string log;
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  while (log.find("ZRLE") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(50));
    log = x.log();
  }
  EXPECT_NE(log.find("ZRLE"), std::string::npos) << log;
  EXPECT_EQ(log.find("Raw:"), std::string::npos) << log;
  // TigerVNC gives a reason with its refusal, and a reason stands for itself.
  EXPECT_EQ(errorOf([&] { rfbDialOpt(x.address(), "falsch", seconds(60), rfbPeer{}); }),
            "Authentication failure");
}

TEST(RfbPeers, ClientAgainstXvncWithoutSecurity) {
  TempDir dir;
  Xvnc x(dir, {"-SecurityTypes", "None"});
  auto client = rfbDialOpt(x.address(), "", seconds(60), rfbPeer{});
  // run() is not started in this test, so the size must already be known from the handshake.
  EXPECT_EQ(client->size(), std::pair(1024, 768));
}

// Gives packed RGB, or an empty vector on failure. w and h come from the header and may be set
// even when the pixels fail to decode, so callers must test the vector.
std::vector<uint8_t> decodeJpeg(const std::string& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<uint8_t> rgb;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) == 0) {
    rgb.resize(size_t(w) * size_t(h) * 3);
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB,
                      0) != 0) {
      rgb.clear();
    }
  }
  tjDestroy(tj);
  return rgb;
}

// The pixels of a binary PPM as RGBA with alpha 255; empty when it is not one.
rgbaPicture readPPM(const std::string& path) {
  std::string data = readFile(path);
  std::istringstream in(data);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one byte separates the maximum value from the pixels; skipping white space here would
  // swallow pixel bytes that look like it. After "P6\n1024 640\n255\n" the pixels start at byte
  // 16.
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0) return {};
  rgbaPicture p(w, h);
  const size_t at = size_t(in.tellg());
  if (data.size() < at + size_t(w) * h * 3) return {};
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    for (int k = 0; k < 3; ++k) p.Pix[i * 4 + k] = uint8_t(data[at + i * 3 + k]);
    p.Pix[i * 4 + 3] = 255;
  }
  return p;
}

rfbHostCfg hostCfg() {
  rfbHostCfg cfg;
  cfg.Password = "geheim1";
  return cfg;
}

TEST(RfbPeers, VncsnapshotReadsTheHostOverRaw) {
  TempDir dir;
  const std::string pw = passwordFile(dir, "geheim1");
  TestHost host(hostCfg());
  const std::string out = dir.file("shot.jpg");
  // The double colon makes vncsnapshot take the number as a port, not as a display.
  auto r = runTool(
      fmt::format("vncsnapshot -quiet -passwd {} 127.0.0.1::{} {}", pw, host.listener.port(), out));
  ASSERT_EQ(r.status, 0) << r.out;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = decodeJpeg(readFile(out), w, h);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 640);
  // Pixel (70, 170) lies at byte (170 * 1024 + 70) * 3 = 522450. JPEG is lossy, so each channel
  // may be off by up to 12.
  const uint8_t* p = rgb.data() + (size_t(170) * size_t(w) + 70) * 3;
  EXPECT_NEAR(p[0], 205, 12);
  EXPECT_NEAR(p[1], 210, 12);
  EXPECT_NEAR(p[2], 218, 12);
}

TEST(RfbPeers, LibvncclientAsksForZrleAndClicks) {
  TempDir dir;
  TestHost host(hostCfg());
  const rgbaPicture before = host.sim->Grab();
  auto r = runTool(fmt::format("{} {} vnc geheim1 {} {}", RFB_VNCPEER, host.listener.port(),
                               dir.file("1.ppm"), dir.file("2.ppm")));
  ASSERT_EQ(r.status, 0) << r.out;
  rgbaPicture first = readPPM(dir.file("1.ppm"));
  ASSERT_EQ(first.W, 1024);
  EXPECT_TRUE(first.Pix == before.Pix);
  rgbaPicture second = readPPM(dir.file("2.ppm"));
  ASSERT_EQ(second.W, 1024);
  // The viewer writes its second picture and exits with 0 even if the tile never changes, so its
  // status does not prove the click. The bytes are 46, 155, 58, the green it waits for.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.at(70, 170)), 3), "\x2e\x9b\x3a");
  EXPECT_TRUE(host.sim->tiles()[0]);
}

TEST(RfbPeers, LibvncclientLogsInWithAppleRemoteDesktop) {
  TempDir dir;
  rfbHostCfg cfg;
  cfg.ARDUser = "it";
  cfg.ARDPassword = "geheim1";
  TestHost host(cfg);
  auto r = runTool(
      fmt::format("{} {} ard it geheim1 {}", RFB_VNCPEER, host.listener.port(), dir.file("1.ppm")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readPPM(dir.file("1.ppm")).H, 640);
  // The second login starts only after the host has logged the end of the first session, so the
  // two don't overlap.
  ASSERT_TRUE(host.waitLog("Sitzung 127.0.0.1 beendet"));
  r = runTool(
      fmt::format("{} {} ard it falsch {}", RFB_VNCPEER, host.listener.port(), dir.file("2.ppm")));
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace rfbpeerstest
}  // namespace pelkar
