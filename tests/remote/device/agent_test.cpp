// The device service's enrolment record, its address check and identity, the completion of
// session requests and the update timer's schedule (with a recording clock). The link itself
// runs against the gateway role and fake gateways in tests/e2e/agent_service_test.py.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/keyprotect.h"
#include "remote/common/server_url.h"
#include "remote/device/agent_link.h"
#include "remote/device/config.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;

// Sets (or with nullopt removes) an environment variable for one scope.
class AgentEnv {
 public:
  AgentEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~AgentEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using pelkar::testing::errorOf;

TEST(AgentConfig, ServerAddressCheck) {
  const std::string https =
      "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)";
  struct Case {
    std::string addr;
    bool testMode;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://gw.example:8443", false, ""},
           {"http://127.0.0.1:8190", false, ""},
           {"http://localhost", false, ""},
           {"http://[::1]:8190", false, ""},
           {"http://[::1]", false, ""},
           // Test mode no longer opens plain http to other hosts.
           {"http://10.0.0.1:8190", true, https},
           {"http://gw.example", false, https},
           {"ftp://gw.example", false, https},
           {"https://", false, "ungültige Serveradresse"},
           {"gw.example:8443", false, "ungültige Serveradresse"},
       }) {
    AgentEnv test("TOLVI_RC_TEST", c.testMode ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(errorOf([&] { serverURLOK(c.addr); }), c.want) << c.addr;
  }
}

TEST(AgentConfig, RecordIsWrittenWithOmissionsAndReadBackWhole) {
  agentCfg c{.Server = "https://gw:8443", .DeviceID = "d1", .Key = "a2V5"};
  EXPECT_EQ(agentCfgJson(c),
            "{\n \"server\": \"https://gw:8443\",\n \"deviceId\": \"d1\",\n \"key\": \"a2V5\"\n}");
  c.Customer = "c1";
  c.UpdateKey = "dWs=";
  c.Pin = "AB:CD";
  const agentCfg back = agentCfgFrom(agentCfgJson(c));
  EXPECT_EQ(back.Customer, "c1");
  EXPECT_EQ(back.UpdateKey, "dWs=");
  EXPECT_EQ(back.Pin, "AB:CD");
  EXPECT_EQ(agentCfgFrom(R"({"SERVER":"s","deviceid":"d","Key":"k","neu":1})").DeviceID, "d");
  for (const char* bad :
       {"", "[]", "{", R"({"server":"s","deviceId":"d","key":1})",
        R"({"server":"s","deviceId":"","key":"k"})", R"({"deviceId":"d","key":"k"})"}) {
    EXPECT_NE(errorOf([&] { agentCfgFrom(bad); }), "") << bad;
  }
}

TEST(AgentConfig, SavedKeyOpensOnlyWithThisMachinesKey) {
  TempDir tmp;
  AgentEnv mk("PELKAR_MACHINE_KEY_FILE", tmp.file("mk"));
  agentOpts o;
  o.Dir = tmp.file("sub/agent");
  EXPECT_NE(errorOf([&] { o.load(); }), "");
  const std::string priv(64, 'p');
  agentCfg c{.Server = "https://gw",
             .DeviceID = "d1",
             .Key = base64Encode(keyProtect(MasterKeys::fromEnvironment(), priv))};
  o.save(c);
  struct stat st {};
  ASSERT_EQ(::stat((o.Dir + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(o.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(o.load().priv(), priv);

  const std::string unreadable =
      "Gerätschlüssel nicht lesbar (anderer Computer?) – bitte neu installieren";
  agentCfg shortKey = c;
  shortKey.Key = base64Encode(keyProtect(MasterKeys::fromEnvironment(), std::string(32, 'p')));
  agentCfg notBase64 = c;
  notBase64.Key = "%%%";
  EXPECT_EQ(errorOf([&] { shortKey.priv(); }), unreadable);
  EXPECT_EQ(errorOf([&] { notBase64.priv(); }), unreadable);
  AgentEnv other("PELKAR_MACHINE_KEY_FILE", tmp.file("other"));
  EXPECT_EQ(errorOf([&] { o.load().priv(); }), unreadable);
}

TEST(AgentConfig, IdentityAndDefaults) {
  AgentEnv entra("TOLVI_RC_ENTRA", "ABC-Def");
  agentOpts o;
  EXPECT_EQ(o.identity().second, "abc-def");
  o.Hostname = "pc-test";
  o.Entra = "XY";
  EXPECT_EQ(o.identity(), std::make_pair(std::string("pc-test"), std::string("xy")));
  {
    AgentEnv none("TOLVI_RC_ENTRA", std::nullopt);
    EXPECT_EQ(agentOpts{}.identity().second, "");
    const std::string name = agentOpts{}.identity().first;
    EXPECT_FALSE(name.ends_with(".LOCAL"));
  }
  AgentEnv dir("TOLVI_RC_DIR", "/srv/rc");
  EXPECT_EQ(agentDefaultDir(), "/srv/rc");
  AgentEnv userName("USERNAME", "anna");
  EXPECT_EQ(currentUserName(), "anna");
}

TEST(AgentConfig, EnrolmentAnswer) {
  const enrollAnswer a = enrollAnswerFrom(R"({"DeviceId":"d1","CUSTOMER":"c","updatekey":"k"})");
  EXPECT_EQ(a.DeviceID, "d1");
  EXPECT_EQ(a.Customer, "c");
  EXPECT_EQ(a.UpdateKey, "k");
  EXPECT_EQ(enrollAnswerFrom(R"({"error":"nein"})").Error, "nein");
  for (const char* bad : {"<html>", "[]", R"({"deviceId":5,"error":"x"})"}) {
    const enrollAnswer e = enrollAnswerFrom(bad);
    EXPECT_TRUE(e.DeviceID.empty() && e.Error.empty()) << bad;
  }
}

rcLogon logon(std::string user, std::string state, std::string kind, int64_t session) {
  rcLogon l;
  l.User = std::move(user);
  l.State = std::move(state);
  l.Kind = std::move(kind);
  l.Session = session;
  l.IdleSec = -1;
  return l;
}

TEST(AgentLink, RequestIsCompletedWithTheChosenLogon) {
  agentOpts o;
  o.Demo = true;
  o.DemoMon = 2;
  o.AutoAccept = true;
  const agentCfg cfg{.Server = "https://gw", .DeviceID = "d", .Pin = "ab"};
  const std::vector<rcLogon> logons{logon("rdp-user", "active", "rdp", 3),
                                    logon("gone", "disconnected", "console", 2),
                                    logon("anna", "locked", "console", 1)};
  struct Case {
    int64_t target;
    std::vector<rcLogon> logons;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{3, logons, 3},
                                         {2, logons, 1},  // disconnected: the console instead
                                         {9, logons, 1},
                                         {0, logons, 1},
                                         {0, {logons[0], logons[1]}, 0}}) {
    rcRequest r;
    r.TargetSession = c.target;
    r.Auto = "accept";
    agentCompleteRequest(r, o, cfg, c.logons);
    EXPECT_EQ(r.TargetSession, c.want) << c.target;
    EXPECT_EQ(r.LoggedOn.empty(), c.want == 0) << c.target;
    EXPECT_EQ(r.Server, "https://gw");
    EXPECT_EQ(r.Pin, "ab");
    EXPECT_TRUE(r.Demo);
    EXPECT_EQ(r.DemoMon, 2);
    EXPECT_EQ(r.Auto, "");  // not in test mode
  }
  AgentEnv test("TOLVI_RC_TEST", "1");
  rcRequest r;
  agentCompleteRequest(r, o, cfg, logons);
  EXPECT_EQ(r.Auto, "accept");
  o.AutoAccept = false;
  o.AutoDeny = true;
  agentCompleteRequest(r, o, cfg, logons);
  EXPECT_EQ(r.Auto, "deny");
}

TEST(AgentLink, GatewayMessagesAndUser) {
  const auto m = agentGatewayMsgFrom(R"({"T":"challenge","Nonce":"abc","x":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "challenge");
  EXPECT_EQ(m->Nonce, "abc");
  EXPECT_FALSE(agentGatewayMsgFrom(R"({"t":"challenge","nonce":5})"));
  EXPECT_FALSE(agentGatewayMsgFrom("ready"));
  AgentEnv userName("USERNAME", "svc");
  rcLogon withUpn = logon("PRAXIS\\anna", "active", "console", 1);
  withUpn.UPN = "anna@praxis.de";
  EXPECT_EQ(agentUserOf({withUpn}), "anna@praxis.de");
  EXPECT_EQ(agentUserOf({logon("PRAXIS\\bernd", "active", "console", 1)}), "PRAXIS\\bernd");
  EXPECT_EQ(agentUserOf({logon("", "active", "console", 1)}), "svc");
  EXPECT_EQ(agentUserOf({}), "svc");
}

// The timer's waits and checks as a recording clock sees them; the clock stops the timer
// after `limit` waits.
struct UpdateRun {
  std::vector<std::string> events;
  std::vector<bool> sessionDuring;  // activeSession for the waits in order; then false
  bool startedAt = false;           // the check reports a started update on its 2nd call

  void run(const agentOpts& o, size_t limit) {
    agentCfg cfg;
    int checks = 0;
    size_t waits = 0;
    std::stop_source stop;
    agentUpdateLoop(
        o, cfg, stop.get_token(), [](std::string_view) {},
        [&](const agentOpts&, agentCfg&, const deviceLog&) {
          events.push_back("check");
          return startedAt && ++checks == 2;
        },
        [&](std::chrono::milliseconds d, std::stop_token) {
          events.push_back(std::to_string(d.count() / 60000) + "min");
          activeSession.store(waits < sessionDuring.size() && sessionDuring[waits]);
          return ++waits < limit;
        });
    activeSession.store(false);
  }
};

TEST(AgentLink, UpdateTimerSchedule) {
  agentOpts o;
  UpdateRun plain;
  plain.run(o, 3);
  EXPECT_EQ(plain.events, (std::vector<std::string>{"5min", "check", "360min", "check", "360min"}));

  UpdateRun busy;
  busy.sessionDuring = {true, true};
  busy.run(o, 4);
  EXPECT_EQ(busy.events, (std::vector<std::string>{"5min", "10min", "10min", "check", "360min"}));

  UpdateRun started;
  started.startedAt = true;
  started.run(o, 10);
  EXPECT_EQ(started.events, (std::vector<std::string>{"5min", "check", "360min", "check"}));

  o.InProc = true;
  UpdateRun inProc;
  inProc.run(o, 10);
  EXPECT_TRUE(inProc.events.empty());
  o.InProc = false;
  AgentEnv off("TOLVI_RC_NOUPDATE", "1");
  UpdateRun noUpdate;
  noUpdate.run(o, 10);
  EXPECT_TRUE(noUpdate.events.empty());
}

// A request that finds the session lock held by the last session's worker: it says so to the
// gateway and waits for that worker's end, or, if the worker does not end, answers busy.
TEST(AgentLink, RequestMeetingTheLastSessionsWorker) {
  struct Case {
    const char* name;
    bool held;      // the lock is held when the request comes
    bool released;  // and given back once the request has said that it waits
    bool resume;
    std::vector<std::string> sent;  // "t" of each message to the gateway
    bool launched;
  };
  const Case cases[] = {
      {"frei", false, false, false, {}, true},
      {"vorige endet", true, true, false, {"wait"}, true},
      {"vorige endet nicht", true, false, false, {"wait", "busy"}, false},
      {"fortgesetzt, vorige endet nicht", true, false, true, {"wait"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentSessions sessions;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> sent;
    sessions.setLink([&](std::string_view text) {
      std::lock_guard lock(mu);
      sent.push_back(parseJson(text));
      cv.notify_all();
    });
    std::vector<std::string> lines;
    const deviceLog log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    // The last session's worker: holds the lock until the request has said that it waits,
    // or until the case is over.
    std::atomic<bool> over{false};
    std::thread holder;
    if (c.held) {
      std::atomic<bool> taken{false};
      holder = std::thread([&] {
        std::unique_lock held(sessions.active);
        taken = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return over.load() || (c.released && !sent.empty()); });
      });
      while (!taken) std::this_thread::yield();
    }
    rcRequest req;
    req.Sid = "s7";
    req.Resume = c.resume;
    bool launched = false, activeWhileLaunched = false;
    // A worker that ends is waited for without limit in effect; one that does not is given
    // up on at once, since it never ends.
    agentRunRequest(
        sessions, req, log,
        [&] {
          launched = true;
          activeWhileLaunched = activeSession.load();
        },
        c.released || !c.held ? std::chrono::milliseconds(600'000) : 1ms);
    {
      std::lock_guard lock(mu);
      over = true;
      cv.notify_all();
    }
    if (holder.joinable()) holder.join();

    EXPECT_EQ(launched, c.launched);
    EXPECT_EQ(activeWhileLaunched, c.launched);
    EXPECT_FALSE(activeSession.load());
    std::vector<std::string> kinds;
    for (const Json& m : sent) {
      kinds.push_back(m.value("t", ""));
      EXPECT_EQ(m.value("sid", ""), "s7");
      EXPECT_FALSE(m.value("text", "").empty()) << m.dump();
    }
    EXPECT_EQ(kinds, c.sent);
    const bool waited = std::find(lines.begin(), lines.end(),
                                  "Anfrage s7: die vorige Sitzung endet noch – die Anfrage "
                                  "wartet") != lines.end();
    EXPECT_EQ(waited, c.held);
    const bool refused = std::find(lines.begin(), lines.end(),
                                   "Anfrage s7 abgewiesen: Gerät beschäftigt (die vorige Sitzung "
                                   "endet nicht)") != lines.end();
    EXPECT_EQ(refused, c.held && !c.released);
  }
  // Without a link the messages go nowhere and nothing fails.
  agentSessions alone;
  EXPECT_FALSE(alone.send("{}"));
}

TEST(AgentLink, StopEndsAWaitAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stopSleep(1h, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30min);  // not the hour asked
  EXPECT_TRUE(stopSleep(1ms, std::stop_source().get_token()));
}

}  // namespace
}  // namespace pelkar
