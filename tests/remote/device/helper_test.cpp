// The helper program's loop against a scripted "/rc/" (tests/support/rc_fake.py): the hello,
// the code, the pre-assigned session, the failure rows, consent, pictures and input, with a
// screen of our own and the loop's waits recorded. The road with the real server, its window
// and the X screen runs in tests/e2e/helper_program_test.py.
#include "remote/device/helper.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "platform/screen.h"
#include "platform/sysinfo.h"
#include "remote/device/agent_link.h"
#include "remote/device/config.h"
#include "remote/device/djpeg.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A 1920 × 1080 screen that changes between grabs only when asked to, and keeps what it is
// told to inject.
class HlpScreen : public screenSource {
 public:
  explicit HlpScreen(bool changing) : changing_(changing) {}
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  rgbaPicture Grab() override {
    std::lock_guard lock(mu);
    rgbaPicture p(1920, 1080);
    const uint8_t shade = changing_ ? uint8_t(40 * (grabs % 5)) : 200;
    for (size_t i = 0; i < p.Pix.size(); i += 4) p.Pix[i] = shade;
    ++grabs;
    return p;
  }
  void Inject(const std::vector<rcEvent>& events) override {
    std::lock_guard lock(mu);
    for (const rcEvent& e : events) injected.push_back(e.T + ":" + e.Key);
  }
  std::mutex mu;
  bool closed = false;
  int grabs = 0;
  std::vector<std::string> injected;

 private:
  bool changing_;
};

// What the loop owns: a handle on the test's screen, which outlives it.
class HlpScreenRef : public screenSource {
 public:
  explicit HlpScreenRef(std::shared_ptr<HlpScreen> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }
  rgbaPicture Grab() override { return s_->Grab(); }
  void Inject(const std::vector<rcEvent>& events) override { s_->Inject(events); }

 private:
  std::shared_ptr<HlpScreen> s_;
};

class HelperLoopTest : public ::testing::Test {
 protected:
  // Writes the fake's answers and starts it with the loop behind it.
  void start(const json& script, bool changing = false, const std::string& sid = "",
             const std::string& token = "") {
    std::ofstream(dir.file("script.json")) << script.dump();
    peer = std::make_unique<testing::PythonPeer>(
        "rc_fake.py", std::vector<std::string>{"--record", dir.file("record"), "--script",
                                               dir.file("script.json")});
    const std::string server =
        helperServer("http://127.0.0.1:" + std::to_string(peer->port()) + "//", "");
    st.set([&](helperState::Facts& f) { f.server = server; });
    st.PreSid = sid;
    st.PreToken = token;
    screen = std::make_shared<HlpScreen>(changing);
    helperHooks hooks;
    hooks.screen = [s = screen] { return std::make_unique<HlpScreenRef>(s); };
    hooks.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
      {
        std::lock_guard lock(sleepMu);
        sleeps.push_back(d.count());
      }
      return stopSleep(std::min<std::chrono::milliseconds>(d, 10ms), stop);
    };
    // The test's own clock: the 3 s between pictures of an unchanged screen pass when the
    // test says so, however long the rounds take.
    hooks.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs.load()));
    };
    loop = std::thread([this, hooks] {
      helperLoop(st, hooks);
      loopDone = true;
    });
  }

  void TearDown() override {
    st.Quit();
    if (loop.joinable()) loop.join();
  }

  std::vector<json> record() const { return testing::readJsonLines(dir.file("record")); }
  static std::string body(const json& r) {
    return base64Decode(r["body"].get<std::string>()).value_or("?");
  }
  std::vector<json> requests(const std::string& tail) const {
    std::vector<json> out;
    for (const json& r : record()) {
      const std::string path = r["path"];
      if (path.substr(0, path.find('?')).ends_with(tail)) out.push_back(r);
    }
    return out;
  }
  // Generous: it only runs out when something is broken.
  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  int grabs() {
    std::lock_guard lock(screen->mu);
    return screen->grabs;
  }
  // Waits until the loop has grabbed twice more: the round of the second grab read the clock
  // after this call began and has polled.
  void twoMoreRounds() {
    const int from = grabs();
    ASSERT_TRUE(waitFor([&] { return grabs() >= from + 2; }));
  }
  bool slept(int64_t ms) {
    std::lock_guard lock(sleepMu);
    return std::find(sleeps.begin(), sleeps.end(), ms) != sleeps.end();
  }

  testing::TempDir dir;
  std::unique_ptr<testing::PythonPeer> peer;
  helperState st;
  std::shared_ptr<HlpScreen> screen;
  std::mutex sleepMu;
  std::vector<int64_t> sleeps;
  std::atomic<int64_t> clockMs{1'000'000};
  std::thread loop;
  std::atomic<bool> loopDone{false};
};

json hlpAnswer(int status, json body) {
  return {{"status", status}, {"body", std::move(body)}};
}

json hlpHello(const std::string& code) {
  return json::array({hlpAnswer(200, {{"sid", "S1"}, {"token", "T1"}, {"code", code}})});
}

TEST(HelperServer, FlagThenConfigurationThenEnvironment) {
  ::setenv("PELKAR_SERVER", "http://env.example/", 1);
  EXPECT_EQ(helperServer("http://flag.example//", "http://cfg.example"), "http://flag.example");
  EXPECT_EQ(helperServer("", "http://cfg.example/"), "http://cfg.example");
  EXPECT_EQ(helperServer("", ""), "http://env.example");
  ::unsetenv("PELKAR_SERVER");
  EXPECT_EQ(helperServer("", ""), "");
}

TEST(HelperAnswers, DecodeWhatTheyCan) {
  const helperPoll p = helperPollFrom(
      R"({"STATE":"active","tech":7,"events":[{"t":"key","key":"a"}],"viewing":true,)"
      R"("retention":30,"maxMin":1.5})");
  EXPECT_EQ(p.State, "active");  // keys without regard to case
  EXPECT_EQ(p.Tech, "");         // another kind stays empty
  ASSERT_EQ(p.Events.size(), 1u);
  EXPECT_EQ(p.Events[0].Key, "a");
  EXPECT_TRUE(p.Viewing);
  EXPECT_EQ(p.Retention, 30);
  EXPECT_EQ(p.MaxMin, 0);
  EXPECT_EQ(helperPollFrom("{kaputt").State, "");
  EXPECT_EQ(helperHelloFrom(R"({"sid":"a","token":"b","code":"123456"})").Code, "123456");
}

TEST_F(HelperLoopTest, HelloShowsTheCodeAndPollsWithTheToken) {
  start({{"hello", hlpHello("1234567")}, {"poll", {hlpAnswer(200, {{"state", "waiting"}})}}});
  ASSERT_TRUE(waitFor([&] { return requests("/poll").size() >= 2; }));
  EXPECT_EQ(st.snapshot().code, "123 4567");
  EXPECT_EQ(helperCodeShown("123456"), "123 456");
  const std::vector<json> hellos = requests("/rc/hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["path"], "/rc/hello");  // the address's slashes are gone
  EXPECT_EQ(hellos[0]["contentType"], "application/json");
  const std::string host = readHostNames().hostname;
  std::string upper = host;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(body(hellos[0]), R"({"computer":")" + upper + R"(","user":")" + currentUserName() +
                                 R"(","os":"Linux – )" + host + R"("})");
  for (const json& p : requests("/poll")) {
    EXPECT_EQ(p["path"], "/rc/s/S1/poll");
    EXPECT_EQ(p["token"], "T1");
    EXPECT_EQ(body(p), "");
  }
  EXPECT_TRUE(slept(700));
  const std::string shown = st.snapshotJSON();
  EXPECT_NE(shown.find(R"("code":"123 4567")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("server":"http://127.0.0.1:)"), std::string::npos) << shown;
  st.Quit();
  loop.join();
  const std::vector<json> ends = requests("/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(body(ends[0]), "{}");
  EXPECT_EQ(ends[0]["token"], "T1");
  EXPECT_TRUE(screen->closed);
}

TEST_F(HelperLoopTest, PreAssignedSessionNeedsBothParts) {
  start({{"hello", hlpHello("123456")}, {"poll", {hlpAnswer(200, {{"state", "waiting"}})}}}, false,
        "PRE", "TOK");
  ASSERT_TRUE(waitFor([&] { return !requests("/poll").empty(); }));
  EXPECT_TRUE(requests("/rc/hello").empty());
  EXPECT_EQ(requests("/poll")[0]["path"], "/rc/s/PRE/poll");
  EXPECT_EQ(requests("/poll")[0]["token"], "TOK");
  const helperState::Facts f = st.snapshot();
  EXPECT_EQ(f.state, "waiting");
  EXPECT_EQ(f.code, "");
}

TEST_F(HelperLoopTest, OnlyTheSessionIdStillSaysHello) {
  start({{"hello", hlpHello("123456")}, {"poll", {hlpAnswer(200, {{"state", "waiting"}})}}}, false,
        "PRE", "");
  ASSERT_TRUE(waitFor([&] { return !requests("/poll").empty(); }));
  EXPECT_EQ(requests("/rc/hello").size(), 1u);
  EXPECT_EQ(requests("/poll")[0]["path"], "/rc/s/S1/poll");
}

TEST_F(HelperLoopTest, RefusedHelloIsRetriedAfterFiveSeconds) {
  json hello = hlpHello("123456");
  hello.insert(hello.begin(), hlpAnswer(429, {{"error", "Zu viele"}}));
  hello.insert(hello.begin(), hlpAnswer(429, {{"error", "Zu viele"}}));
  start({{"hello", hello}, {"poll", {hlpAnswer(200, {{"state", "waiting"}})}}});
  ASSERT_TRUE(waitFor([&] { return !requests("/poll").empty(); }));
  EXPECT_EQ(requests("/rc/hello").size(), 3u);
  std::lock_guard lock(sleepMu);
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 5000);
  EXPECT_EQ(sleeps[1], 5000);
}

TEST_F(HelperLoopTest, RefusedHelloShowsStatusAndBody) {
  start({{"hello", {hlpAnswer(429, {{"error", "Zu viele"}})}}});
  ASSERT_TRUE(waitFor([&] { return requests("/rc/hello").size() >= 2; }));
  const helperState::Facts f = st.snapshot();
  EXPECT_EQ(f.state, "error");
  EXPECT_EQ(f.message,
            R"(Server antwortet mit 429 {"error": "Zu viele"} – neuer Versuch in 5 Sekunden …)");
  st.Quit();
  loop.join();
  // No session, no goodbye.
  EXPECT_TRUE(requests("/end").empty());
}

TEST_F(HelperLoopTest, ExpiredSessionEndsEvenDuringConsent) {
  start({{"hello", hlpHello("123456")},
         {"poll", {hlpAnswer(200, {{"state", "consent"}, {"tech", "Tom"}}), hlpAnswer(404, {})}}});
  ASSERT_TRUE(waitFor([&] { return st.snapshot().state == "ended"; }));
  EXPECT_EQ(st.snapshot().message, "Die Sitzung ist abgelaufen.");
  ASSERT_TRUE(waitFor([&] { return requests("/end").size() == 1; }));
  EXPECT_EQ(requests("/poll").size(), 2u);
  EXPECT_EQ(body(requests("/end")[0]), "{}");
}

TEST_F(HelperLoopTest, FortyFailuresAreRetriedTheFortyFirstEnds) {
  for (const bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "the 41st poll answers" : "the 41st poll fails too");
    json polls = json::array();
    for (int i = 0; i < 40; ++i) polls.push_back(hlpAnswer(500, {{"error", "x"}}));
    polls.push_back(recovers ? hlpAnswer(200, {{"state", "ended"}, {"reason", "fertig"}})
                             : hlpAnswer(503, {}));
    start({{"hello", hlpHello("123456")}, {"poll", polls}});
    ASSERT_TRUE(waitFor([&] { return loopDone.load(); }, 60s));
    loop.join();
    EXPECT_EQ(requests("/poll").size(), 41u);
    const helperState::Facts f = st.snapshot();
    EXPECT_EQ(f.state, "ended");
    EXPECT_EQ(f.message, recovers ? "fertig" : "Verbindung zum Server verloren.");
    EXPECT_EQ(requests("/end").size(), 1u);
    {
      std::lock_guard lock(sleepMu);
      EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000), 40);
      sleeps.clear();
    }
    // The next round over a fresh fake and state.
    peer.reset();
    std::remove(dir.file("record").c_str());
    st.set([](helperState::Facts& f) { f = {}; });
    loopDone = false;
  }
}

TEST_F(HelperLoopTest, ConsentIsAskedOnceAndPicturesFollow) {
  json polls = json::array();
  for (int i = 0; i < 5; ++i) {
    polls.push_back(hlpAnswer(200, {{"state", "consent"}, {"tech", "Tom"}, {"techOrg", "A"}}));
  }
  polls.push_back(hlpAnswer(200, {{"state", "active"}, {"viewing", true}}));
  // The user answered before the question: the answer waits for it.
  ASSERT_TRUE(st.offerConsent(true));
  start({{"hello", hlpHello("123456")}, {"poll", polls}});
  const auto pictures = [&] {
    std::vector<json> out;
    for (const json& p : requests("/poll")) {
      if (p["contentType"] == "image/jpeg") out.push_back(p);
    }
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return pictures().size() >= 1; }));
  const std::vector<json> consent = requests("/consent");
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_EQ(body(consent[0]), R"({"allow":true})");
  const json first = pictures()[0];
  const testing::djpegPicture pic = testing::djpegDecode(body(first));
  EXPECT_EQ(pic.W, 1600);
  EXPECT_EQ(pic.H, 900);
  EXPECT_EQ(first["screenW"], "1920");
  EXPECT_EQ(first["screenH"], "1080");
  EXPECT_EQ(first["path"], "/rc/s/S1/poll");
  // The unchanged screen again only once 3 s have passed on the loop's clock: not before,
  // not at 3 s, but right after.
  for (const int64_t ms : {0, 2'999, 3'000}) {
    SCOPED_TRACE(ms);
    clockMs = 1'000'000 + ms;
    twoMoreRounds();
    EXPECT_EQ(pictures().size(), 1u);
  }
  clockMs = 1'000'000 + 3'001;
  ASSERT_TRUE(waitFor([&] { return pictures().size() >= 2; }));
  // In between the polls wait at the server.
  bool between = false;
  int waited = 0;
  for (const json& p : requests("/poll")) {
    if (p["contentType"] == "image/jpeg") {
      if (between) break;
      between = true;
    } else if (between) {
      EXPECT_EQ(p["path"], "/rc/s/S1/poll?wait=1");
      EXPECT_EQ(body(p), "");
      ++waited;
    }
  }
  // Each step above is sure of the round that grabbed first after it set the clock, and of the
  // one after it only that it grabbed: a round reads the clock after its grab, so the last
  // step's second round may read 3,001 and send the picture. Five rounds waited for certain.
  EXPECT_GE(waited, 5);
  EXPECT_TRUE(slept(500));
  EXPECT_TRUE(slept(60));
}

TEST_F(HelperLoopTest, InputAppliedUnlessViewOnlyAndNoPicturesUnwatched) {
  const json keyA = json::array({{{"t", "key"}, {"key", "a"}, {"down", true}}});
  const json keyB = json::array({{{"t", "key"}, {"key", "b"}, {"down", true}}});
  start({{"hello", hlpHello("123456")},
         {"poll",
          {hlpAnswer(200, {{"state", "active"}, {"viewOnly", true}, {"events", keyA}}),
           hlpAnswer(200, {{"state", "active"}, {"events", keyB}}),
           hlpAnswer(200, {{"state", "active"}})}}},
        true);
  ASSERT_TRUE(waitFor([&] { return requests("/poll").size() >= 5; }));
  {
    std::lock_guard lock(screen->mu);
    EXPECT_EQ(screen->injected, std::vector<std::string>{"key:b"});
    EXPECT_EQ(screen->grabs, 0);
  }
  const std::vector<json> polls = requests("/poll");
  EXPECT_EQ(polls[0]["path"], "/rc/s/S1/poll");
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i]["path"], "/rc/s/S1/poll?wait=1");
    EXPECT_EQ(polls[i]["contentType"], "application/json");
  }
  EXPECT_TRUE(slept(300));
}

}  // namespace
}  // namespace pelkar
