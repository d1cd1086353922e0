#pragma once
// A real X server for the screen source's tests, on a display number it picks itself, with
// $DISPLAY pointing at it while the object lives; and the probe window of x11_probe.py, whose
// reports a test waits for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/python_peer.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::x11test {

using namespace std::chrono_literals;

// Runs argv with stdout to `log` and stderr there too or to `errLog`, optionally handing the
// write end of a pipe on as descriptor 3.
inline pid_t spawn(std::vector<std::string> args, const std::string& log, int fd3 = -1,
                   const std::string& errLog = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err =
      errLog.empty() ? out : ::open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    if (fd3 >= 0) dup2(fd3, 3);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(out);
  if (err != out) ::close(err);
  return pid;
}

// Xvfb (one monitor) or Xtigervnc (whose monitors RandR may set), always with -noreset: the
// server would otherwise start over whenever its last client leaves, and the pointer with it.
class XServer {
 public:
  enum Kind { xvfb, tigervnc };
  explicit XServer(Kind kind, const std::string& size = "1920x1080",
                   const std::vector<std::string>& extra = {}) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args;
    if (kind == xvfb) {
      args = {"Xvfb", "-displayfd", "3", "-noreset",  "-nolisten",
              "tcp",  "-screen",    "0", size + "x24"};
    } else {
      args = {"Xtigervnc", "-displayfd", "3",  "-noreset",  "-nolisten", "tcp",    "-SecurityTypes",
              "None",      "-rfbport",   "-1", "-geometry", size,        "-depth", "24"};
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(args, dir_.file("server.log"), p[1]);
    ::close(p[1]);
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    if (num.empty()) throw std::runtime_error("the X server did not start");
    display_ = ":" + num;
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XServer() {
    stop();
    if (old_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", old_.c_str(), 1);
    }
  }
  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& display() const { return display_; }
  // A command line on this display; its output, failing the test when it fails.
  std::string run(const std::string& command) const {
    auto r = pelkar::testing::runTool("DISPLAY=" + display_ + " " + command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.out;
    return r.out;
  }

 private:
  pelkar::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string display_, old_;
};

struct ProbeOpts {
  std::string cls;  // WM_CLASS, none when empty
  std::string geometry = "400x300+100+100";
  std::string color = "336699";
  bool focus = true;
  bool active = false;  // named in _NET_ACTIVE_WINDOW
};

// The probe window; each report is one JSON object.
class Probe {
 public:
  explicit Probe(const ProbeOpts& o = {}) {
    std::vector<std::string> args = {
        "/usr/bin/python3", PELKAR_SOURCE_DIR "/tests/platform/x11_probe.py",
        "--geometry",       o.geometry,
        "--color",          o.color};
    if (!o.cls.empty()) args.insert(args.end(), {"--class", o.cls});
    if (o.focus) args.push_back("--focus");
    if (o.active) args.push_back("--active");
    pid_ = spawn(args, dir_.file("probe.jsonl"), -1, dir_.file("probe.err"));
    if (!waitFor([](const nlohmann::json& j) { return j.contains("ready"); })) {
      auto r = pelkar::testing::runTool("cat " + dir_.file("probe.err"));
      ADD_FAILURE() << "the probe did not map its window: " << r.out;
    }
    mark();
  }
  ~Probe() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // All reports so far.
  std::vector<nlohmann::json> all() const {
    return pelkar::testing::readJsonLines(dir_.file("probe.jsonl"));
  }
  // Reports after the last mark, of the given kinds (all kinds when empty).
  std::vector<nlohmann::json> since(const std::vector<std::string>& kinds = {}) const {
    std::vector<nlohmann::json> out;
    auto lines = all();
    for (size_t i = mark_; i < lines.size(); ++i) {
      const auto& j = lines[i];
      if (!j.contains("ev")) continue;
      if (kinds.empty() ||
          std::find(kinds.begin(), kinds.end(), j["ev"].get<std::string>()) != kinds.end()) {
        out.push_back(j);
      }
    }
    return out;
  }
  void mark() { mark_ = all().size(); }
  // Waits for a report after the mark that satisfies `ok`, up to a minute: the wait ends as
  // soon as it comes and only runs out when it never will.
  bool waitFor(const std::function<bool(const nlohmann::json&)>& ok) const {
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      auto lines = all();
      for (size_t k = mark_; k < lines.size(); ++k) {
        if (ok(lines[k])) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until `n` reports of the kinds have come after the mark (up to a minute), and a
  // little longer for any that should not come.
  std::vector<nlohmann::json> settle(const std::vector<std::string>& kinds, size_t n) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (since(kinds).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    return since(kinds);
  }

 private:
  pelkar::testing::TempDir dir_;
  pid_t pid_ = -1;
  size_t mark_ = 0;
};

}  // namespace pelkar::x11test
