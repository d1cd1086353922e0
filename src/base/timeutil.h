#pragma once
// An instant with the zone offset it was written in, covering the years 1 to 9999 (Go's
// zero time, the first instant of the year 1 UTC, is the default value). Comparison looks
// at the instant only; the offset matters only when the time is formatted.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;         // 0 .. 999'999'999
  int32_t offset = 0;       // zone offset in seconds east of UTC

  static Time now();  // current time, UTC
  static Time fromUnix(int64_t sec, int32_t nsec = 0);
  static Time fromSys(std::chrono::system_clock::time_point tp);
  // The clock counts 64-bit nanoseconds; beyond about 1678 .. 2262 the result saturates.
  std::chrono::system_clock::time_point sys() const;

  bool isZero() const { return sec == kZeroUnix && nsec == 0; }
  Time utc() const { return Time{sec, nsec, 0}; }
  Time add(std::chrono::nanoseconds d) const;
  Time truncateToSeconds() const { return Time{sec, 0, offset}; }
  int64_t unixNanos() const { return sec * 1'000'000'000 + nsec; }  // years 1678..2262 only

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// `t` moved by `months` calendar months in its own offset, the wall-clock time and the
// fraction kept; a day the target month lacks rolls on into the next month, as Go's AddDate
// does (31 January + 1 month = 3 March, 2 March in a leap year; 31 March - 1 month =
// 3 March). The result keeps t's offset. Moves beyond 240,000 months either way count as
// that many; the result then lies outside the years 1 .. 9999 and means nothing.
Time addMonths(const Time& t, int64_t months);

// b - a as a duration (saturating is not needed within the years 1 .. 9999 for seconds).
std::chrono::nanoseconds since(const Time& from, const Time& to);

// Whole days from `now` to `t`, cut toward zero (so less than a day either way is 0, 25 hours
// past is -1); 0 for the zero time `t`. Beyond about 292 years the distance saturates.
int64_t daysUntil(const Time& now, const Time& t);

// RFC 3339 with whole seconds, "Z" for offset 0, else "+hh:mm".
std::string formatRFC3339(const Time& t);
// RFC 3339 with as many fraction digits as needed (none to nine, trailing zeros dropped).
std::string formatRFC3339Nano(const Time& t);
// The same two forms appended to `out`, for writers that must not allocate per value.
void appendRFC3339(std::string& out, const Time& t);
void appendRFC3339Nano(std::string& out, const Time& t);
// The form of times in the remote-control gateway's API views: UTC to the second with "Z"
// ("2025-03-01T08:15:00Z"), the empty text for the zero time.
std::string fmtT(const Time& t);
// Parses RFC 3339 with or without a fraction and with "Z", "z" or an offset; keeps the
// offset. Fraction digits past the ninth are dropped, as Go drops them. Returns nothing
// for anything else (other widths, spaces, month 13, 31 April, hour 24, a leap second).
std::optional<Time> parseRFC3339(std::string_view text);

// The process's local time as "YYYY/MM/DD HH:MM:SS" (the log prefix without the space).
std::string localStamp(const Time& t);

}  // namespace pelkar
