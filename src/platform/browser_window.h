#pragma once
// A Chromium window in app mode, driven over the DevTools protocol on a pipe. The pipe is
// the only way in: a debugging port would let any local process drive the browser, and
// with it the pages' host binding.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pelkar {

// The first of "chromium", "chromium-browser", "google-chrome", "microsoft-edge" on PATH;
// "" when none is there.
std::string findChromium();

struct WindowSpec {
  std::string program;  // the browser's path
  std::string url;      // what the app window shows
  std::string profileDir;
  bool devtools = false;
  std::optional<std::pair<int, int>> screen;  // known screen size: the window is centred
};

// The command line of the window (program first). Never "--no-sandbox".
std::vector<std::string> windowArgs(const WindowSpec& spec);

class BrowserWindow {
 public:
  using OnMessage = std::function<void(std::string_view)>;

  // Starts the browser; `onMessage` gets every protocol message on the reader thread, until
  // the browser closes its end. Throws Error when the program does not start.
  BrowserWindow(const std::vector<std::string>& argv, OnMessage onMessage);
  // Ends the browser when it still runs, and waits for it.
  ~BrowserWindow();
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Sends one protocol message; from any thread. False, and dropped, once the browser is gone
  // (its end of the pipe closed): an answer to it would never come.
  bool send(std::string_view message);
  // Waits up to `timeoutMs` for the browser process to end. True when it has ended; its exit
  // code (-1 after a signal) is then in `exitCode`.
  bool wait(int timeoutMs, int& exitCode);
  // Asks the browser to end (SIGTERM) and waits for it.
  void close();
  pid_t pid() const { return pid_; }

 private:
  void readLoop();

  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  bool ended_ = false;
  std::atomic<bool> gone_{false};
  int exitCode_ = 0;
  OnMessage onMessage_;
  std::mutex sendMu_;
  std::thread reader_;
};

}  // namespace pelkar
