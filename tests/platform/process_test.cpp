// Starting other programs: argument vectors that no shell sees, output captured together,
// pipes at descriptors 3 and 4, and children that end with the thread that started them.

#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/browser_window.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  // Characters a shell would act on arrive untouched, each word one argument.
  RunResult r = runCapture(
      {"sh", "-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", "a b", "$(id)", "x;y", ""});
  EXPECT_EQ(r.output, "a b|$(id)|x;y||err\n");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(Process, AProgramThatCannotStartIsNamed) {
  try {
    runCapture({"pelkar-gibt-es-nicht"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "pelkar-gibt-es-nicht konnte nicht gestartet werden: Programm nicht gefunden");
  }
  EXPECT_THROW(startDetached({"pelkar-gibt-es-nicht", "x"}), Error);
  EXPECT_THROW(startPiped({"/nicht/da/pelkar"}), Error);
}

TEST(Process, DetachedStartRunsWithoutWaitingAndUnblocked) {
  TempDir tmp;
  const std::string out = tmp.file("out");
  // Blocked here, as the console blocks its stop signals; the child must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  startDetached({"sh", "-c", "grep SigBlk /proc/self/status > \"$1\"", "sh", out});
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  std::string line;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       line.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(out) >> line >> line;
  }
  EXPECT_EQ(line, "0000000000000000");
}

TEST(Process, PipedChildTalksOverDescriptorsThreeAndFour) {
  PipedChild c = startPiped({"/bin/sh", "-c", "read line <&3; printf 'got %s' \"$line\" >&4"});
  ASSERT_EQ(write(c.toChild, "hallo\n", 6), 6);
  close(c.toChild);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(c.fromChild, buf, sizeof buf)) > 0;) got.append(buf, n);
  close(c.fromChild);
  int code = -2;
  ASSERT_TRUE(waitChild(c.pid, 5000, code));
  EXPECT_EQ(got, "got hallo");
  EXPECT_EQ(code, 0);
}

TEST(Process, PipedChildEndsWithTheThreadThatStartedIt) {
  PipedChild c;
  std::thread([&] { c = startPiped({"/bin/sleep", "60"}); }).join();
  int code = 0;
  EXPECT_TRUE(waitChild(c.pid, 10000, code));
  EXPECT_EQ(code, -1);  // ended by the signal, not by running out
  close(c.toChild);
  close(c.fromChild);
}

TEST(Process, FindOnPath) {
  TempDir tmp;
  for (const char* name : {"google-chrome", "chromium-browser", "plain"}) {
    std::ofstream(tmp.file(name)) << "#!/bin/sh\n";
    chmod(tmp.file(name).c_str(), std::string_view(name) == "plain" ? 0644 : 0755);
  }
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", ("/nicht/da::" + tmp.path()).c_str(), 1);
  EXPECT_EQ(findOnPath("google-chrome"), tmp.file("google-chrome"));
  EXPECT_EQ(findOnPath("plain"), "");                       // not executable
  EXPECT_EQ(findChromium(), tmp.file("chromium-browser"));  // earlier in the list wins
  setenv("PATH", saved.c_str(), 1);
}

TEST(BrowserWindow, CommandLine) {
  WindowSpec spec{"/usr/bin/chromium", "http://127.0.0.1:8080/", "/home/t/.local/share/p", false,
                  std::pair{1920, 1080}};
  const std::vector<std::string> expected = {"/usr/bin/chromium",
                                             "--app=http://127.0.0.1:8080/",
                                             "--user-data-dir=/home/t/.local/share/p",
                                             "--window-size=1440,900",
                                             "--window-position=240,90",
                                             "--no-first-run",
                                             "--no-default-browser-check",
                                             "--remote-debugging-pipe"};
  EXPECT_EQ(windowArgs(spec), expected);
  // A screen smaller than the window puts it at the corner; without a screen, no position.
  spec.screen = std::pair{1280, 800};
  EXPECT_EQ(windowArgs(spec)[4], "--window-position=0,0");
  spec.screen.reset();
  spec.devtools = true;
  std::vector<std::string> args = windowArgs(spec);
  EXPECT_EQ(args.size(), 8u);
  EXPECT_EQ(args.back(), "--auto-open-devtools-for-tabs");
  for (const std::string& a : args) {
    EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;
    EXPECT_NE(a, "--no-sandbox");
  }
}

}  // namespace
}  // namespace pelkar
