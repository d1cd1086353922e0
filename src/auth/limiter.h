#pragma once
// The failure counter: recent events per key, so that the server can slow down guessing of
// passwords and codes and floods of enrolments and helper-program sessions. A key names the
// kind of event and the client address, user or account concerned ("login:203.0.113.5").
//
// Callers either check a key before the work and record an event only when the attempt
// fails (`blocked`, then `fail`), or use a plain rate limit in which every allowed attempt
// counts (`allow`). One Limiter belongs to a server process; it is never saved, so a restart
// forgets every count.
//
// Threads: every method may be called from any thread; one lock guards the whole map and
// each call holds it only for its own run. `allow` checks and records in one hold, so it
// never lets more through than its limit. A caller's own check-then-record (`blocked`, the
// work, `fail`) takes the lock twice: requests arriving together may all pass a check that
// had one slot left, so such a limit can be exceeded by the number of simultaneous requests.
//
// Memory: keys are text an outside caller chooses (user names, e-mail addresses), so the
// map is bounded. A key keeps at most its newest kLimiterEntriesPerKey entries; a key whose
// newest entry has left the longest window in use is dropped; beyond kLimiterMaxKeys keys,
// the key that was recorded least recently is dropped first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelkar {

// What the server's routes answer (status 429) when a limit is reached.
inline constexpr std::string_view kTooManyFailures =
    "Zu viele Fehlversuche. Bitte in 10 Minuten erneut versuchen.";
inline constexpr std::string_view kTooManyAttempts10 =
    "Zu viele Versuche. Bitte in 10 Minuten erneut versuchen.";
inline constexpr std::string_view kTooManyRequests15 =
    "Zu viele Anfragen. Bitte in 15 Minuten erneut versuchen.";
inline constexpr std::string_view kTooManyAttemptsLater =
    "Zu viele Versuche. Bitte später erneut versuchen.";
inline constexpr std::string_view kTooManyWrongCodes =
    "Zu viele falsche Codes – bitte 10 Minuten warten";
inline constexpr std::string_view kTooManySessions =
    "Zu viele Sitzungen – bitte später erneut versuchen";
inline constexpr std::string_view kTooManyEnrolments = "zu viele Versuche";

// One kind of counted event: its key prefix, how many events its window allows, and what
// the route answers once they are used up. `fold`: the subject is an account name as the
// caller typed it, counted trimmed and lower-cased so that "Admin " and "admin" share a key.
struct LimitRule {
  std::string_view prefix;
  int limit;
  std::chrono::minutes window;
  std::string_view answer;
  bool fold = false;
};

// Password login: both keys are checked first and both recorded on every refused login.
inline constexpr LimitRule kLimitLogin{"login:", 50, std::chrono::minutes{10}, kTooManyFailures};
inline constexpr LimitRule kLimitLoginUser{"login-user:", 10, std::chrono::minutes{10},
                                           kTooManyFailures, true};
// Re-authentication and own password change (per user id): every attempt counts.
inline constexpr LimitRule kLimitReauth{"reauth:", 8, std::chrono::minutes{10}, kTooManyAttempts10};
inline constexpr LimitRule kLimitPwChange{"pwchange:", 8, std::chrono::minutes{10},
                                          kTooManyAttempts10};
// The organisation portal's e-mail codes: requesting (per client, and per e-mail and
// client) and verifying (per e-mail and client). No count is per e-mail alone: it would let
// anyone who knows a contact's address lock the contact out of the portal; guessing stays
// bounded by five tries per code, and a code is good only from the client that asked for it.
inline constexpr LimitRule kLimitOtp{"otp:", 20, std::chrono::minutes{15}, kTooManyRequests15};
inline constexpr LimitRule kLimitOtpMail{"otp-mail:", 5, std::chrono::minutes{15},
                                         kTooManyRequests15, true};
inline constexpr LimitRule kLimitOtpVerify{"otpv:", 30, std::chrono::minutes{15},
                                           kTooManyAttemptsLater};
// Remote support: connecting by code (per user id, then per address), helper sessions.
inline constexpr LimitRule kLimitRcCode{"rcc:", 8, std::chrono::minutes{10}, kTooManyWrongCodes};
inline constexpr LimitRule kLimitRcCodeIP{"rcc-ip:", 20, std::chrono::minutes{10},
                                          kTooManyWrongCodes};
inline constexpr LimitRule kLimitRcSession{"rc:", 30, std::chrono::minutes{10}, kTooManySessions};
// Agent enrolment (per address).
inline constexpr LimitRule kLimitEnroll{"enroll:", 40, std::chrono::minutes{10},
                                        kTooManyEnrolments};

inline constexpr LimitRule kLimitRules[] = {
    kLimitLogin,     kLimitLoginUser, kLimitReauth,   kLimitPwChange,  kLimitOtp,    kLimitOtpMail,
    kLimitOtpVerify, kLimitRcCode,    kLimitRcCodeIP, kLimitRcSession, kLimitEnroll,
};

// The longest window of any rule: a key none of whose entries is younger can never block.
inline constexpr std::chrono::minutes kLimiterKeep = [] {
  std::chrono::minutes m{0};
  for (const LimitRule& r : kLimitRules) m = r.window > m ? r.window : m;
  return m;
}();
inline constexpr size_t kLimiterEntriesPerKey = 200;
inline constexpr size_t kLimiterMaxKeys = 100000;

// The key of `rule` for `subject` (client address, user id, or the name as typed).
std::string limitKey(const LimitRule& rule, std::string_view subject);

class Limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` gives the current time (tests hand in one they move by hand). `keep` must be at
  // least the longest window any caller passes; `maxKeys` bounds the map.
  explicit Limiter(Clock clock = std::chrono::steady_clock::now,
                   std::chrono::nanoseconds keep = kLimiterKeep, size_t maxKeys = kLimiterMaxKeys);

  // True when at least n recorded entries of `key` are younger than `window` (an entry
  // exactly as old as the window no longer counts). Records nothing.
  bool blocked(std::string_view key, int n, std::chrono::nanoseconds window);
  // Records one entry at the current time.
  void fail(std::string_view key);
  // False when `blocked` is; otherwise records one entry and answers true, both under one
  // hold of the lock.
  bool allow(std::string_view key, int n, std::chrono::nanoseconds window);

  // The same for a rule and its subject.
  bool blocked(const LimitRule& rule, std::string_view subject) {
    return blocked(limitKey(rule, subject), rule.limit, rule.window);
  }
  void fail(const LimitRule& rule, std::string_view subject) { fail(limitKey(rule, subject)); }
  bool allow(const LimitRule& rule, std::string_view subject) {
    return allow(limitKey(rule, subject), rule.limit, rule.window);
  }

  // How many keys the map holds now, and how many entries one key holds.
  size_t keys() const;
  size_t entries(std::string_view key) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Hits {
    std::string key;
    std::vector<TimePoint> at;  // oldest first
  };
  using Order = std::list<Hits>;  // most recently recorded first

  bool blockedLocked(std::string_view key, int n, std::chrono::nanoseconds window,
                     TimePoint now) const;
  void failLocked(std::string_view key, TimePoint now);
  void dropStale(TimePoint now);

  const Clock clock_;
  const std::chrono::nanoseconds keep_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> hits_;  // views into order_'s keys
};

}  // namespace pelkar
