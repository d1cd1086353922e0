#include "model/business_hours.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <string>

#include "base/text.h"
#include "model/local_time.h"
#include "model/sanitize.h"
#include "store/obj.h"

namespace pelkar {

namespace {

constexpr int64_t kDefaultFrom = 8 * 60;
constexpr int64_t kDefaultTo = 17 * 60;
constexpr int kMaxDays = 3660;

Time plusMinutes(const Time& t, int64_t minutes) {
  return t.add(std::chrono::minutes(minutes)).utc();
}

}  // namespace

int64_t parseHM(std::string_view text, int64_t def) {
  std::vector<std::string> parts = split(trimSpace(text), ":");
  int64_t h = 0, m = 0;
  if (parts.size() != 2 || !parseDecimal(parts[0], h) || !parseDecimal(parts[1], m)) return def;
  return h * 60 + m;
}

Time addBusinessMinutes(const Obj* cal, const Time& start, int64_t minutes) {
  if (!cal || cal->B("allDay") || minutes <= 0) return plusMinutes(start, minutes);

  std::array<bool, 7> workday{};  // 0 = Sunday
  bool any = false;
  for (const std::string& part : split(cal->S("workdays"), ",")) {
    int64_t n = 0;
    if (!parseDecimal(trimSpace(part), n)) continue;
    // A negative number leaves a negative remainder: it counts as given but names no day,
    // so a calendar of only such numbers has no working time at all.
    any = true;
    if (int64_t wd = n % 7; wd >= 0) workday[size_t(wd)] = true;
  }
  if (!any) {
    for (int d = 1; d <= 5; ++d) workday[size_t(d)] = true;
  }
  std::set<std::string, std::less<>> holidays;
  for (const std::string& line : split(cal->S("holidays"), "\n")) {
    std::string_view day = trimSpace(line);
    if (!day.empty()) holidays.emplace(day);
  }
  const int64_t from = parseHM(cal->S("start"), kDefaultFrom);
  const int64_t to = parseHM(cal->S("end"), kDefaultTo);
  if (from >= to) return plusMinutes(start, minutes);

  int64_t left = minutes;
  Time t = start;
  for (int i = 0; i < kMaxDays && left > 0; ++i) {
    const date::local_days day = date::floor<date::days>(toLocal(t));
    const Time midnight = fromLocal(day);
    const date::weekday wd{day};
    const date::year_month_day ymd{day};
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()),
                                          unsigned(ymd.month()), unsigned(ymd.day()));
    if (workday[wd.c_encoding()] && !holidays.contains(stamp)) {
      // The window is measured as elapsed time from local midnight.
      const Time open = plusMinutes(midnight, from);
      const Time close = plusMinutes(midnight, to);
      const Time begin = t > open ? t : open;
      if (begin < close) {
        int64_t avail =
            std::chrono::duration_cast<std::chrono::minutes>(since(begin, close)).count();
        if (avail >= left) return plusMinutes(begin, left);
        left -= avail;
      }
    }
    t = fromLocal(day + date::days(1));
  }
  return t.utc();
}

}  // namespace pelkar
