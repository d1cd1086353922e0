#include "platform/browser_window.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/process.h"

namespace pelkar {

std::string findChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"}) {
    if (std::string path = findOnPath(name); !path.empty()) return path;
  }
  return "";
}

std::vector<std::string> windowArgs(const WindowSpec& spec) {
  constexpr int kWidth = 1440, kHeight = 900;
  std::vector<std::string> args = {spec.program, "--app=" + spec.url,
                                   "--user-data-dir=" + spec.profileDir,
                                   fmt::format("--window-size={},{}", kWidth, kHeight)};
  if (spec.screen) {
    int x = std::max(0, (spec.screen->first - kWidth) / 2);
    int y = std::max(0, (spec.screen->second - kHeight) / 2);
    args.push_back(fmt::format("--window-position={},{}", x, y));
  }
  std::vector<const char*> flags = {"--no-first-run", "--no-default-browser-check",
                                    "--remote-debugging-pipe"};
  if (spec.devtools) flags.push_back("--auto-open-devtools-for-tabs");
  for (const char* f : flags) args.emplace_back(f);
  return args;
}

BrowserWindow::BrowserWindow(const std::vector<std::string>& argv, OnMessage onMessage)
    : onMessage_(std::move(onMessage)) {
  PipedChild child = startPiped(argv);
  pid_ = child.pid;
  toChild_ = child.toChild;
  fromChild_ = child.fromChild;
  reader_ = std::thread([this] { readLoop(); });
}

BrowserWindow::~BrowserWindow() {
  close();
  {
    std::lock_guard lock(sendMu_);
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (fromChild_ >= 0) ::close(fromChild_);
}

void BrowserWindow::readLoop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone_ = true;
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Each message ends with a NUL byte.
    size_t start = 0;
    for (size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
      onMessage_(std::string_view(buf).substr(start, nul - start));
    }
    buf.erase(0, start);
  }
}

bool BrowserWindow::send(std::string_view message) {
  std::lock_guard lock(sendMu_);
  if (toChild_ < 0 || gone_) return false;
  std::string data(message);
  data.push_back('\0');
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = write(toChild_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the browser has gone
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool BrowserWindow::wait(int timeoutMs, int& exitCode) {
  if (!ended_ && waitChild(pid_, timeoutMs, exitCode_)) ended_ = true;
  exitCode = exitCode_;
  return ended_;
}

void BrowserWindow::close() {
  int code;
  if (wait(0, code)) return;
  kill(pid_, SIGTERM);
  if (!wait(5000, code)) {
    kill(pid_, SIGKILL);
    wait(-1, code);
  }
}

}  // namespace pelkar
