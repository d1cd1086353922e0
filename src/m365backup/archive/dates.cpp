// The archive's dates: retention ends, the month and stamp that name its keys, and the test
// setting that shortens the locks.

#include "m365backup/archive/dates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/endpoint.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace pelkar {

// The calendar functions turn a time into RFC 3339 text in UTC and cut it at fixed positions, so
// the host's time zone has no influence. The test-lock functions form a chain: the environment
// gives a number of days, the kind of store decides whether it applies, and a result above 0
// replaces the regular end in mbArcEffectiveUntil. 0 therefore means "keep the regular end" at
// each step.
Time mbArcUntil(const Time& date, int64_t years) {
  const std::string day = formatRFC3339(date.utc());
  // The search starts at index 1 so that a leading minus sign is not taken for the separator.
  // 2024-03-05 plus 10 gives 2034.
  int64_t year = std::strtoll(day.substr(0, day.find('-', 1)).c_str(), nullptr, 10) + years;
  // Four digits are all the format below can parse, and its result is dereferenced unchecked.
  year = std::clamp<int64_t>(year, 1, 9999);
  return *parseRFC3339(fmt::format("{:04d}-12-31T23:59:59Z", year));
}

std::string mbArcMonth(const Time& t) {
  return formatRFC3339(t.utc()).substr(0, 7);
}

std::string mbArcStamp(const Time& t) {
  const std::string s = formatRFC3339(t.utc());  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  out.reserve(25);
  for (char c : s.substr(0, 19)) {
    // 2024-03-05T07:08:09 becomes 20240305T070809; with the dot and nine digits that makes 25
    // characters.
    if (c != '-' && c != ':') out += c;
  }
  out += fmt::format(".{:09d}", t.nsec);
  return out;
}

int64_t mbArcTestLockDays() {
  const char* allow = std::getenv("M365B_ALLOW_SIM");
  if (!allow || std::string_view(allow) != "1") return 0;
  const char* raw = std::getenv("M365B_TEST_ARCHIV_SPERRTAGE");
  if (!raw) return 0;
  const std::string_view v = trimSpace(raw);
  // Nine digits at most keep the sum below from overflowing.
  if (v.empty() || v.size() > 9) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

int64_t mbArcTestDaysFor(const mbStorageCfg& cfg) {
  const int64_t days = mbArcTestLockDays();
  if (days <= 0) return 0;
  if (cfg.Kind.empty() || cfg.Kind == "local") return days;
  if (cfg.Kind == "s3") {
    try {
      checkLoopbackEndpoint(cfg.Endpoint, "endpoint");
      return days;
    } catch (const Error&) {
    }
  }
  static std::once_flag logged;
  std::call_once(logged, [] {
    logLine("Testwert M365B_TEST_ARCHIV_SPERRTAGE ignoriert: nur für lokale Testspeicher");
  });
  return 0;
}

Time mbArcEffectiveUntil(const Time& until, const Time& now, int64_t testDays) {
  if (testDays <= 0) return until;
  return now.utc().add(std::chrono::hours(24) * testDays);
}

std::string mbArcDayDE(const Time& t) {
  const std::string s = formatRFC3339(t.utc());
  return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4);
}

}  // namespace pelkar
