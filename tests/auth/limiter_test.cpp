// The failure counter: its rules, windows and bounds, on a clock the tests move by hand.
#include "auth/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that stands still until a test moves it.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  Limiter::Clock fn() const {
    auto p = ns;
    return [p] { return TimePoint(std::chrono::nanoseconds(p->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

// Every key the server counts: limit, window and the answer once the limit is reached.
TEST(Limiter, RulesCountAndForgetAsTheirWindowsSay) {
  struct Case {
    const LimitRule& rule;
    std::string_view prefix;
    int limit;
    std::chrono::minutes window;
    std::string_view answer;
  } cases[] = {
      {kLimitLogin, "login:", 50, 10min,
       "Zu viele Fehlversuche. Bitte in 10 Minuten erneut versuchen."},
      {kLimitLoginUser, "login-user:", 10, 10min,
       "Zu viele Fehlversuche. Bitte in 10 Minuten erneut versuchen."},
      {kLimitReauth, "reauth:", 8, 10min,
       "Zu viele Versuche. Bitte in 10 Minuten erneut versuchen."},
      {kLimitPwChange, "pwchange:", 8, 10min,
       "Zu viele Versuche. Bitte in 10 Minuten erneut versuchen."},
      {kLimitOtp, "otp:", 20, 15min, "Zu viele Anfragen. Bitte in 15 Minuten erneut versuchen."},
      {kLimitOtpMail, "otp-mail:", 5, 15min,
       "Zu viele Anfragen. Bitte in 15 Minuten erneut versuchen."},
      {kLimitOtpVerify, "otpv:", 30, 15min, "Zu viele Versuche. Bitte später erneut versuchen."},
      {kLimitRcCode, "rcc:", 8, 10min, "Zu viele falsche Codes – bitte 10 Minuten warten"},
      {kLimitRcCodeIP, "rcc-ip:", 20, 10min, "Zu viele falsche Codes – bitte 10 Minuten warten"},
      {kLimitRcSession, "rc:", 30, 10min, "Zu viele Sitzungen – bitte später erneut versuchen"},
      {kLimitEnroll, "enroll:", 40, 10min, "zu viele Versuche"},
  };
  ASSERT_EQ(std::size(cases), std::size(kLimitRules));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix));
    EXPECT_EQ(c.rule.prefix, c.prefix);
    EXPECT_EQ(c.rule.limit, c.limit);
    EXPECT_EQ(c.rule.window, c.window);
    EXPECT_EQ(c.rule.answer, c.answer);

    // Check, then record on failure: the first entry is made a minute before the rest.
    ManualClock clock;
    Limiter l(clock.fn());
    l.fail(c.rule, "203.0.113.5");
    clock.advance(1min);
    for (int i = 1; i < c.limit; ++i) {
      EXPECT_FALSE(l.blocked(c.rule, "203.0.113.5")) << i;
      l.fail(c.rule, "203.0.113.5");
    }
    EXPECT_TRUE(l.blocked(c.rule, "203.0.113.5"));
    EXPECT_FALSE(l.blocked(c.rule, "203.0.113.6")) << "another subject counts apart";
    clock.advance(c.window - 1min - 1ns);
    EXPECT_TRUE(l.blocked(c.rule, "203.0.113.5")) << "the oldest is still inside the window";
    clock.advance(1ns);
    EXPECT_FALSE(l.blocked(c.rule, "203.0.113.5")) << "an entry as old as the window is out";

    // A plain rate limit: every allowed attempt counts, successful or not.
    Limiter r(clock.fn());
    for (int i = 0; i < c.limit; ++i) EXPECT_TRUE(r.allow(c.rule, "u1")) << i;
    EXPECT_FALSE(r.allow(c.rule, "u1"));
    EXPECT_EQ(r.entries(limitKey(c.rule, "u1")), size_t(c.limit)) << "a refusal records nothing";
    clock.advance(c.window);
    EXPECT_TRUE(r.allow(c.rule, "u1"));
  }
}

TEST(Limiter, KeysOfTypedNamesAreFolded) {
  EXPECT_EQ(limitKey(kLimitLoginUser, "  MMeier\t"), "login-user:mmeier");
  EXPECT_EQ(limitKey(kLimitOtpMail, " Max@Firma.DE "), "otp-mail:max@firma.de");
  EXPECT_EQ(limitKey(kLimitLogin, "2001:DB8::1"), "login:2001:DB8::1");
  EXPECT_EQ(limitKey(kLimitReauth, "Ab12"), "reauth:Ab12");

  ManualClock clock;
  Limiter l(clock.fn());
  for (std::string typed : {"Admin", "admin ", " ADMIN"}) {
    for (int i = 0; i < 4; ++i) l.fail(kLimitLoginUser, typed);
  }
  EXPECT_TRUE(l.blocked(kLimitLoginUser, "aDmIn"));
}

TEST(Limiter, AKeyKeepsItsNewest200Entries) {
  ManualClock clock;
  Limiter l(clock.fn());
  for (int i = 0; i < 250; ++i) {
    l.fail("k");
    clock.advance(1ms);
  }
  EXPECT_EQ(l.entries("k"), 200u);
  EXPECT_TRUE(l.blocked("k", 200, 10min));
  EXPECT_FALSE(l.blocked("k", 201, 10min));
  // The ones kept are the newest: 1 to 200 ms old (the oldest kept would be 51 to 250).
  EXPECT_TRUE(l.blocked("k", 200, 201ms));
  EXPECT_FALSE(l.blocked("k", 200, 200ms));
}

TEST(Limiter, StaleKeysAreDroppedAndTheMapIsBounded) {
  ManualClock clock;
  Limiter l(clock.fn());
  l.fail("login:198.51.100.1");
  clock.advance(kLimiterKeep - 1ns);
  l.fail("login:198.51.100.2");
  EXPECT_EQ(l.keys(), 2u) << "still inside the longest window";
  clock.advance(1ns);
  l.fail("login:198.51.100.3");
  EXPECT_EQ(l.keys(), 2u);
  EXPECT_EQ(l.entries("login:198.51.100.1"), 0u);

  // A full map gives up the key recorded least recently, not the oldest key.
  Limiter small(clock.fn(), kLimiterKeep, 3);
  for (int i = 0; i < 5; ++i) small.fail("a");
  clock.advance(1s);
  small.fail("b");
  clock.advance(1s);
  small.fail("c");
  clock.advance(1s);
  small.fail("a");
  small.fail("d");
  EXPECT_EQ(small.keys(), 3u);
  EXPECT_EQ(small.entries("b"), 0u);
  EXPECT_EQ(small.entries("a"), 6u);
  EXPECT_EQ(small.entries("c"), 1u);
  EXPECT_EQ(small.entries("d"), 1u);
  EXPECT_TRUE(small.blocked("a", 6, 10min));

  // A flood of fresh keys never grows the map past its bound.
  for (int i = 0; i < 1000; ++i) small.fail("flood:" + std::to_string(i));
  EXPECT_EQ(small.keys(), 3u);
}

TEST(Limiter, ManyThreadsAtOnce) {
  ManualClock clock;
  Limiter l(clock.fn(), kLimiterKeep, 50);
  Limiter rate(clock.fn());
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        l.fail("k" + std::to_string((i * 7 + t) % 120));
        if (rate.allow("shared", 100, 10min)) ++allowed;
        clock.advance(1us);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_LE(l.keys(), 50u);
  EXPECT_EQ(allowed.load(), 100) << "allow checks and records in one step";
}

}  // namespace
}  // namespace pelkar
