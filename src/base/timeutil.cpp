#include "base/timeutil.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace pelkar {

namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based algorithms
// that stay exact over the whole range we need, unlike time_t conversions of the C library).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = int64_t(yoe) + era * 400 + (c.month <= 2);
  c.hour = unsigned(rem / 3600);
  c.minute = unsigned(rem / 60 % 60);
  c.second = unsigned(rem % 60);
  return c;
}

bool leapYear(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned daysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

void appendDigits(std::string& out, unsigned v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = char('0' + v % 10);
    v /= 10;
  }
  out.append(buf, size_t(width));
}

// Writes the date and time part "YYYY-MM-DDTHH:MM:SS" of t in its own offset.
void appendDateTime(std::string& out, const Time& t) {
  Civil c = civilFromSeconds(t.sec + t.offset);
  // Outside the years 0 .. 9999 the four digits would lie; such times do not occur.
  appendDigits(out, unsigned(c.year < 0 ? 0 : c.year > 9999 ? 9999 : c.year), 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
}

void appendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Seconds within the offset are dropped, as the layout has no place for them.
  int minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, unsigned(minutes / 60), 2);
  out += ':';
  appendDigits(out, unsigned(minutes % 60), 2);
}

// A fixed-width unsigned decimal field within [min, max].
bool parseField(std::string_view s, int min, int max, int& out) {
  int x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  if (x < min || x > max) return false;
  out = x;
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Time Time::now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{int64_t(ts.tv_sec), int32_t(ts.tv_nsec), 0};
}

Time Time::fromUnix(int64_t sec, int32_t nsec) {
  Time t{sec, 0, 0};
  return t.add(std::chrono::nanoseconds(nsec));
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / kNanos;
  int64_t rem = ns % kNanos;
  if (rem < 0) {
    rem += kNanos;
    --sec;
  }
  return Time{sec, int32_t(rem), 0};
}

std::chrono::system_clock::time_point Time::sys() const {
  // The clock counts nanoseconds in 64 bits (years 1678 .. 2262); beyond that we clamp
  // instead of wrapping around.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (sec > kMax) return Clock::time_point::max();
  if (sec < -kMax) return Clock::time_point::min();
  auto d = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(d));
}

Time Time::add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  int64_t s = sec + n / kNanos;
  int64_t ns = int64_t(nsec) + n % kNanos;
  if (ns >= kNanos) {
    ns -= kNanos;
    ++s;
  } else if (ns < 0) {
    ns += kNanos;
    --s;
  }
  return Time{s, int32_t(ns), offset};
}

Time addMonths(const Time& t, int64_t months) {
  // Far enough to leave the years 1 .. 9999 from any of them, and safe from overflow below.
  constexpr int64_t kFar = 240'000;
  months = std::clamp(months, -kFar, kFar);
  const int64_t local = t.sec + t.offset;
  const Civil c = civilFromSeconds(local);
  const int64_t total = c.year * 12 + (c.month - 1) + months;
  const int64_t year = total >= 0 ? total / 12 : (total - 11) / 12;
  const auto month = unsigned(total - year * 12) + 1;
  // The first of the target month plus the day's offset into its month: the days the
  // month lacks carry on into the next.
  const int64_t days = daysFromCivil(year, month, 1) + (c.day - 1);
  const int64_t timeOfDay = int64_t(c.hour) * 3600 + c.minute * 60 + c.second;
  return Time{days * 86400 + timeOfDay - t.offset, t.nsec, t.offset};
}

std::chrono::nanoseconds since(const Time& from, const Time& to) {
  // Like Go's Sub: more than about 292 years saturate at the largest duration.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ds = to.sec - from.sec;  // cannot overflow within the years 0 .. 9999
  int64_t ns;
  if (__builtin_mul_overflow(ds, kNanos, &ns) ||
      __builtin_add_overflow(ns, int64_t(to.nsec) - from.nsec, &ns)) {
    return std::chrono::nanoseconds(ds < 0 ? kMin : kMax);
  }
  return std::chrono::nanoseconds(ns);
}

int64_t daysUntil(const Time& now, const Time& t) {
  if (t.isZero()) return 0;
  return since(now, t) / std::chrono::hours(24);
}

void appendRFC3339(std::string& out, const Time& t) {
  appendDateTime(out, t);
  appendZone(out, t.offset);
}

void appendRFC3339Nano(std::string& out, const Time& t) {
  appendDateTime(out, t);
  if (t.nsec != 0) {
    unsigned frac = unsigned(t.nsec);
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  appendZone(out, t.offset);
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  appendRFC3339(out, t);
  return out;
}

std::string formatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  appendRFC3339Nano(out, t);
  return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  constexpr size_t kDateTime = 19;  // "2006-01-02T15:04:05"
  if (s.size() < kDateTime) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!parseField(s.substr(0, 4), 0, 9999, year) || !parseField(s.substr(5, 2), 1, 12, month) ||
      !parseField(s.substr(8, 2), 1, int(daysIn(unsigned(month), year)), day) ||
      !parseField(s.substr(11, 2), 0, 23, hour) || !parseField(s.substr(14, 2), 0, 59, minute) ||
      !parseField(s.substr(17, 2), 0, 59, second)) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  s.remove_prefix(kDateTime);

  // Digits past the ninth are read and dropped, as Go's parser does.
  int32_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    size_t n = 1;
    int32_t scale = 100'000'000;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      nsec += int32_t(s[n] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(n);
  }

  int32_t offset = 0;
  if (s.size() == 1 && (s[0] == 'Z' || s[0] == 'z')) {
    offset = 0;
  } else {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' ||
        !parseField(s.substr(1, 2), 0, 23, oh) || !parseField(s.substr(4, 2), 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  int64_t local = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                  minute * 60 + second;
  return Time{local - offset, nsec, offset};
}

std::string localStamp(const Time& t) {
  // tzset() rereads TZ, which localtime_r by itself need not do.
  tzset();
  time_t sec = time_t(t.sec);
  tm local;
  if (!localtime_r(&sec, &local)) return "0000/00/00 00:00:00";
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf, size_t(n));
}

}  // namespace pelkar

namespace pelkar {

std::string fmtT(const Time& t) {
  if (t.isZero()) return {};
  return formatRFC3339(t.utc().truncateToSeconds());
}

}  // namespace pelkar
