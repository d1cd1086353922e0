// The device actions through a recorded runner (nothing is locked or restarted), the simulated
// restart's signals, and the worker's log file with its ".alt" predecessor.
#include "platform/device_actions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "remote/device/actions.h"
#include "remote/device/file_log.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using ActionArgv = std::vector<std::string>;

// Answers each program by its name: missing programs cannot start.
struct actionRunner {
  std::vector<ActionArgv> calls;
  std::map<std::string, ProcessResult> answers;
  ProcessRunner runner() {
    return [this](const ActionArgv& argv) {
      calls.push_back(argv);
      if (auto it = answers.find(argv[0]); it != answers.end()) return it->second;
      return ProcessResult{-1, "", "nicht gefunden"};
    };
  }
};

std::string actionError(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(DeviceActions, LockPrefersTheOwnLogindSession) {
  struct env {
    const char* sessionID;
    std::map<std::string, ProcessResult> answers;
    std::vector<ActionArgv> calls;
    std::string error;
  } cases[] = {
      {"7", {{"loginctl", {0, "", ""}}}, {{"loginctl", "lock-session", "7"}}, ""},
      {"",
       {{"loginctl", {0, "", ""}}, {"xdg-screensaver", {0, "", ""}}},
       {{"xdg-screensaver", "lock"}},
       ""},
      {"7",
       {{"xdg-screensaver", {0, "", ""}}},
       {{"loginctl", "lock-session", "7"}, {"xdg-screensaver", "lock"}},
       ""},
      {"7",
       {},
       {{"loginctl", "lock-session", "7"}, {"xdg-screensaver", "lock"}},
       "Sperren nicht verfügbar"},
      {"7",
       {{"loginctl", {1, "Could not lock session: Access denied\n", ""}}},
       {{"loginctl", "lock-session", "7"}},
       "loginctl: Exit-Status 1: Could not lock session: Access denied"},
      {"",
       {{"xdg-screensaver", {4, "", ""}}},
       {{"xdg-screensaver", "lock"}},
       "xdg-screensaver: Exit-Status 4"},
  };
  for (const auto& c : cases) {
    setenv("XDG_SESSION_ID", c.sessionID, 1);
    actionRunner r;
    r.answers = c.answers;
    EXPECT_EQ(actionError([&] { lockScreen(r.runner()); }), c.error) << c.sessionID;
    EXPECT_EQ(r.calls, c.calls);
  }
  unsetenv("XDG_SESSION_ID");
}

TEST(DeviceActions, RestartIsATimerWithTheComment) {
  actionRunner r;
  r.answers["systemd-run"] = {0, "Running timer as unit: run-u1.timer\n", ""};
  restartDevice("Max Muster", r.runner());
  restartDevice("", r.runner());
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0], (ActionArgv{"systemd-run", "--on-active=10",
                                    "--description=Neustart durch Max Muster (Fernwartung). Die "
                                    "Verbindung wird danach automatisch fortgesetzt.",
                                    "systemctl", "reboot"}));
  EXPECT_EQ(r.calls[1][2],
            "--description=Neustart durch  (Fernwartung). Die Verbindung wird danach "
            "automatisch fortgesetzt.");
  r.answers["systemd-run"] = {1, "Failed to start transient timer unit: Access denied\n", ""};
  EXPECT_EQ(actionError([&] { restartDevice("Max", r.runner()); }),
            "systemd-run: Exit-Status 1: Failed to start transient timer unit: Access denied");
  r.answers.clear();
  EXPECT_EQ(actionError([&] { restartDevice("Max", r.runner()); }),
            "systemd-run konnte nicht gestartet werden: nicht gefunden");
  EXPECT_EQ(actionError(sendCtrlAltDel), "Strg+Alt+Entf wird unter Linux nicht unterstützt");
}

TEST(DeviceActions, EachSimulatedRestartFiresASignalOfItsOwn) {
  const std::stop_token first = demoRebootSignal();
  EXPECT_FALSE(first.stop_requested());
  demoRebootFire();
  EXPECT_TRUE(first.stop_requested());
  const std::stop_token second = demoRebootSignal();
  EXPECT_FALSE(second.stop_requested());
  demoRebootFire();
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(demoRebootSignal().stop_requested());
}

TEST(FileLogger, MovesAFullFileAsideBeforeTheNextLine) {
  testing::TempDir tmp;
  const std::string path = tmp.file("ordner/sitzung.log");
  const deviceLog log = fileLogger(path);
  log("erste Zeile");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("ordner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  erste Zeile\n)");
  EXPECT_TRUE(std::regex_match(readFile(path), line)) << readFile(path);

  // Exactly 2 MiB stays; one byte more moves aside, replacing an older predecessor.
  { std::ofstream(path, std::ios::trunc) << std::string(2'097'152, 'a'); }
  { std::ofstream(path + ".alt") << "alt"; }
  log("zweite");
  EXPECT_EQ(readFile(path).size(), 2'097'152u + 28u);
  { std::ofstream(path, std::ios::trunc) << std::string(2'097'153, 'b'); }
  log("dritte");
  EXPECT_EQ(readFile(path + ".alt"), std::string(2'097'153, 'b'));
  EXPECT_TRUE(readFile(path).ends_with("  dritte\n"));
  EXPECT_EQ(readFile(path).size(), 19u + 2u + 6u + 1u);

  // A folder that cannot be made loses the lines without a word.
  const deviceLog lost = fileLogger(tmp.file("ordner/sitzung.log/unter/x.log"));
  lost("verloren");
}

}  // namespace
}  // namespace pelkar
