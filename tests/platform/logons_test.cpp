// Logon detection from recorded loginctl output (one row of the mapping per session block)
// and from a utmp file written with utmpdump; the identity cache's 55-s rule on a clock of
// the test's own.
#include "platform/logons.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "platform/x11_idle.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "x11_fixture.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// 2026-12-17T08:00:01Z
constexpr int64_t kT0 = 1797494401;

const char* kList =
    "      1 1000 anna@praxis.de seat0 tty2\n"
    "     c1  120 gdm            seat0 tty1\n"
    "      3 1001 bob                  \n"
    "      4 1002 carl           seat0 tty3\n"
    "      5 1003 dora                 pts/0\n"
    "      6 1004 eve                  \n"
    "      7 1005 frank          seat0 tty4\n"
    "      8 1006 gina           seat0 tty5\n";

// loginctl prints one block per id, blank lines between; session 1 is listed twice.
std::string showText() {
  const std::string base = "Timestamp=Thu 2026-12-17 08:00:01 UTC\n";
  return "Id=1\nName=anna@praxis.de\nClass=user\nState=active\nType=x11\nRemote=no\n"
         "Seat=seat0\nLockedHint=no\n" +
         base +
         "\n"
         "Id=c1\nName=gdm\nClass=greeter\nState=active\nType=x11\nRemote=no\nSeat=seat0\n"
         "\n"
         "Id=3\nName=bob\nClass=background\nState=active\nType=unspecified\nRemote=no\n"
         "\n"
         "Id=4\nName=carl\nClass=user\nState=closing\nType=x11\nRemote=no\nSeat=seat0\n"
         "\n"
         "Id=5\nName=dora\nClass=user\nState=active\nType=tty\nRemote=yes\n"
         "\n"
         "Id=6\nName=eve\nClass=user\nState=active\nType=x11\nRemote=yes\nIdleHint=yes\n"
         "IdleSinceHint=" +
         std::to_string((kT0 + 100) * 1'000'000) + "\n" + base +
         "\n"
         "Id=7\nName=frank\nClass=user\nState=active\nType=x11\nRemote=no\nSeat=seat0\n"
         "LockedHint=yes\nTimestamp=" +
         std::to_string(kT0 * 1'000'000 + 999'999) +
         "\n"
         "\n"
         "Id=8\nName=gina\nClass=user\nState=online\nType=x11\nRemote=no\nSeat=seat0\n" +
         base +
         "\n"
         "Id=1\nName=anna@praxis.de\nClass=user\nState=active\nType=x11\nRemote=no\n"
         "Seat=seat0\nLockedHint=no\n" +
         base;
}

struct LogonWorld {
  std::vector<std::vector<std::string>> calls;
  std::vector<int64_t> measured;
  SysClock::time_point t = SysClock::from_time_t(kT0 + 160);
  LogonSource src;
  bool loginctlWorks = true;

  LogonWorld() {
    src.run = [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      if (!loginctlWorks) return ProcessResult{.exitCode = 1, .output = "Host is down"};
      if (argv.size() > 1 && argv[1] == "list-sessions") {
        return ProcessResult{.exitCode = 0, .output = kList};
      }
      return ProcessResult{.exitCode = 0, .output = showText()};
    };
    src.now = [this] { return t; };
    src.fullName = [](const std::string& user) {
      static const std::map<std::string, std::string> names = {{"frank", "Frank Meier"},
                                                               {"gina", "Gina Roth"}};
      const auto it = names.find(user);
      return it == names.end() ? std::string() : it->second;
    };
    src.whoInSession = [this](int64_t session) {
      measured.push_back(session);
      if (session == 7) throw Error("whoami: keine Antwort");
      return OsWho{.UPN = "", .Name = session == 1 ? "Anna Berg" : "", .IdleSec = 5};
    };
    src.mayLaunch = true;
  }
};

TEST(Logons, LogindSessionsAreMappedAndFiltered) {
  LogonWorld w;
  const std::vector<OsLogon> got = w.src.list();
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], (std::vector<std::string>{"loginctl", "list-sessions", "--no-legend"}));
  const std::vector<std::string> show(w.calls[1].begin(), w.calls[1].begin() + 13);
  EXPECT_EQ(show, (std::vector<std::string>{"env", "TZ=UTC", "LC_ALL=C", "loginctl", "show-session",
                                            "1", "c1", "3", "4", "5", "6", "7", "8"}));
  struct Want {
    int64_t session;
    std::string user, upn, name, state, kind, since;
    int64_t idle;
  };
  const std::vector<Want> want = {
      {1, "anna@praxis.de", "anna@praxis.de", "Anna Berg", "active", "console",
       "2026-12-17T08:00:01Z", 5},
      {6, "eve", "", "", "active", "rdp", "2026-12-17T08:00:01Z", 60},
      {7, "frank", "", "Frank Meier", "locked", "console", "2026-12-17T08:00:01Z", -1},
      {8, "gina", "", "Gina Roth", "disconnected", "console", "2026-12-17T08:00:01Z", -1},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].user);
    EXPECT_EQ(got[i].Session, want[i].session);
    EXPECT_EQ(got[i].User, want[i].user);
    EXPECT_EQ(got[i].UPN, want[i].upn);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].State, want[i].state);
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].Since, want[i].since);
    EXPECT_EQ(got[i].IdleSec, want[i].idle);
  }
  // Locked and remote logons are asked once; a disconnected one never.
  EXPECT_EQ(w.measured, (std::vector<int64_t>{1, 6, 7}));
}

TEST(Logons, ActiveConsoleIsMeasuredAtMostEvery55Seconds) {
  LogonWorld w;
  w.src.list();
  w.measured.clear();
  w.t += 30s;
  std::vector<OsLogon> got = w.src.list();
  EXPECT_TRUE(w.measured.empty());
  // The idle time is carried forward from the measurement.
  EXPECT_EQ(got.front().IdleSec, 35);
  w.t += 26s;
  got = w.src.list();
  EXPECT_EQ(w.measured, (std::vector<int64_t>{1}));
  EXPECT_EQ(got.front().IdleSec, 5);

  // Not a root service (or in-process): no one is started in a session.
  LogonWorld plain;
  plain.src.mayLaunch = false;
  got = plain.src.list();
  EXPECT_TRUE(plain.measured.empty());
  EXPECT_EQ(got.front().Name, "");
  EXPECT_EQ(got.front().IdleSec, -1);
}

TEST(Logons, UtmpStandsInWithoutLogind) {
  testing::TempDir t;
  const std::string dump = t.file("utmp.txt");
  const std::string bin = t.file("utmp");
  testing::runTool(
      "printf '%s\\n' "
      "'[7] [01234] [ts/1] [anna    ] [pts/1       ] [host                ] "
      "[0.0.0.0        ] [2026-12-17T08:00:01,000000+00:00]' "
      "'[8] [01235] [ts/2] [bob     ] [pts/2       ] [                    ] "
      "[0.0.0.0        ] [2026-12-17T08:00:02,000000+00:00]' "
      "'[7] [01236] [ts/3] [Carl@Praxis.de] [tty2        ] [                    ] "
      "[0.0.0.0        ] [2026-12-17T09:30:00,000000+00:00]' > '" +
      dump + "'");
  const auto r = testing::runTool("utmpdump -r < '" + dump + "' > '" + bin + "'", false);
  ASSERT_EQ(r.status, 0) << r.out;
  LogonWorld w;
  w.loginctlWorks = false;
  w.src.utmpPath = bin;
  w.src.mayLaunch = false;
  const std::vector<OsLogon> got = w.src.list();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].User, "anna");
  EXPECT_EQ(got[0].Session, 1);
  EXPECT_EQ(got[0].Since, "2026-12-17T08:00:01Z");
  EXPECT_EQ(got[0].State, "active");
  EXPECT_EQ(got[0].Kind, "console");
  EXPECT_EQ(got[1].UPN, "carl@praxis.de");
  EXPECT_EQ(got[1].Session, 2);
  EXPECT_EQ(got[1].Since, "2026-12-17T09:30:00Z");
  w.src.utmpPath = t.file("missing");
  EXPECT_TRUE(w.src.list().empty());
}

TEST(Logons, TimesAndWhoamiAnswers) {
  EXPECT_EQ(loginctlTimeUs("Thu 2026-12-17 08:00:01 UTC"), kT0 * 1'000'000);
  EXPECT_EQ(loginctlTimeUs("1797494401000000"), kT0 * 1'000'000);
  for (const char* bad :
       {"", "0", "Thu 2026-12-17 08:00:01 CET", "n/a", "Thu 2026-13-45 08:00:01 UTC"}) {
    EXPECT_EQ(loginctlTimeUs(bad), std::nullopt) << bad;
  }
  const OsWho w = osWhoFrom(" {\"UPN\":\"anna\",\"name\":\"Anna Berg\",\"idleSec\":7}\n");
  EXPECT_EQ(w.UPN, "");  // no "@": no principal name
  EXPECT_EQ(w.Name, "Anna Berg");
  EXPECT_EQ(w.IdleSec, 7);
  EXPECT_EQ(osWhoJson(OsWho{.UPN = "anna@praxis.de", .Name = "Anna", .IdleSec = -1}),
            R"({"upn":"anna@praxis.de","name":"Anna","idleSec":-1})");
  for (const char* bad : {"", "[]", "{\"idleSec\":\"7\"}", "{\"name\":3}", "{"}) {
    EXPECT_THROW(osWhoFrom(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

using namespace std::string_literals;

TEST(SessionStart, UserAndDesktopEnvironmentOfTheSession) {
  testing::TempDir t;
  const std::string scope = t.file("sys/fs/cgroup/user.slice/user-65534.slice/session-7.scope");
  realFS().createDirs(scope, 0755);
  realFS().createDirs(t.file("proc/4712"), 0755);
  writeFileAtomic(joinPath(scope, "cgroup.procs"), "4711\n4712\n", 0644);
  realFS().createDirs(t.file("proc/4711"), 0755);
  // The first process has no display (a D-Bus helper); the second is the desktop's.
  writeFileAtomic(t.file("proc/4711/environ"), "PATH=/bin\0LANG=C\0"s, 0644);
  writeFileAtomic(
      t.file("proc/4712/environ"),
      "DISPLAY=:5\0XAUTHORITY=/tmp/xa\0LANG=de_DE.UTF-8\0XDG_CONFIG_HOME=/h/.cfg\0SECRET=x\0"
      "PATH=/usr/bin\0"s,
      0644);
  std::vector<std::vector<std::string>> calls;
  const ProcessRunner run = [&calls](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (argv[1] == "show-seat") return ProcessResult{.exitCode = 0, .output = "ActiveSession=7\n"};
    if (argv[2] == "7") {
      return ProcessResult{
          .exitCode = 0, .output = "User=65534\nName=nobody\nDisplay=:9\nScope=session-7.scope\n"};
    }
    return ProcessResult{.exitCode = 1, .output = "Failed to get session: No session '3' known"};
  };
  EXPECT_EQ(consoleSession(run), 7);
  const UserStart who = sessionUser(7, run, t.path());
  EXPECT_EQ(who.uid, 65534u);
  EXPECT_EQ(who.user, "nobody");
  std::vector<std::string> env = who.env;
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env,
            (std::vector<std::string>{"DISPLAY=:5", "HOME=" + who.home, "LANG=de_DE.UTF-8",
                                      "LOGNAME=nobody", "SHELL=" + env[4].substr(6), "USER=nobody",
                                      "XAUTHORITY=/tmp/xa", "XDG_CONFIG_HOME=/h/.cfg",
                                      "XDG_RUNTIME_DIR=/run/user/65534", "XDG_SESSION_ID=7"}));
  // Without a desktop process the session's own display is taken.
  const UserStart bare = sessionUser(7, run, t.file("elsewhere"));
  EXPECT_NE(std::find(bare.env.begin(), bare.env.end(), "DISPLAY=:9"), bare.env.end());
  try {
    sessionUser(3, run);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to get session: No session '3' known");
  }
  const ProcessRunner none = [](const std::vector<std::string>&) {
    return ProcessResult{.exitCode = 0, .output = "ActiveSession=\n"};
  };
  EXPECT_EQ(consoleSession(none), 0);
}

TEST(SessionStart, ChildRunsAsTheUserWithOnlyItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir t;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UserStart who{.uid = 65534,
                .gid = 65534,
                .user = "nobody",
                .home = "/nonexistent",
                .env = {"HOME=/nonexistent", "TOLVI_RC_REQ=e30="},
                .outFd = fds[1]};
  const pid_t pid = startAsUser(
      {"/bin/sh", "-c", "grep -E '^(Uid|Gid):' /proc/self/status; env; pwd; echo x > /root/nope"},
      who);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int code = 0;
  ASSERT_TRUE(waitChild(pid, 10000, code));
  EXPECT_NE(out.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << out;
  EXPECT_NE(out.find("Gid:\t65534\t65534\t65534\t65534"), std::string::npos) << out;
  EXPECT_NE(out.find("TOLVI_RC_REQ=e30=\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH=/usr"), std::string::npos) << out;  // none of ours
  EXPECT_NE(out.find("\n/\n"), std::string::npos) << out;      // home missing: "/"
  EXPECT_NE(code, 0);                                          // /root stays closed
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

TEST(Whoami, IdleTimeOnTheDisplayAndNoneWithout) {
  {
    x11test::XServer x{x11test::XServer::xvfb, "320x240"};
    EXPECT_GE(x11IdleSeconds(), 0);
    EXPECT_GE(osWhoSelf().IdleSec, 0);
  }
  const char* old = std::getenv("DISPLAY");
  const std::string keep = old ? old : "";
  ::setenv("DISPLAY", ":4711", 1);
  EXPECT_EQ(x11IdleSeconds(), -1);
  if (old) {
    ::setenv("DISPLAY", keep.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

TEST(Whoami, MeasuredInTheSessionAsItsUserOrKilledAfter8Seconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const ProcessRunner run = [](const std::vector<std::string>&) {
    return ProcessResult{.exitCode = 0, .output = "User=65534\nName=nobody\nDisplay=:9\n"};
  };
  const OsWho w =
      osWhoInSession(7, run,
                     {"/bin/sh", "-c",
                      "echo \"{\\\"upn\\\":\\\"$(id "
                      "-u)@x.de\\\",\\\"name\\\":\\\"$DISPLAY\\\",\\\"idleSec\\\":3}\""});
  EXPECT_EQ(w.UPN, "65534@x.de");
  EXPECT_EQ(w.Name, ":9");
  EXPECT_EQ(w.IdleSec, 3);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    osWhoInSession(7, run, {"/bin/sh", "-c", "exec sleep 30"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "whoami: keine Antwort");
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  // Killed after its 8 s, not left to sleep out its 30.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace pelkar
