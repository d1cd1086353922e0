/*
 * Works out the time that lies a number of working minutes after a start, by a calendar with
 * workdays, hours and holidays. Calendar texts are read in two ways: strict readers feed the
 * checks that report or refuse a bad calendar, while readBusinessHours reads leniently and falls
 * back to defaults, so a bad value does not stop the calculation. addBusinessMinutes then walks
 * local days, using up minutes inside the window of each working day. Times of day are minutes
 * since midnight, and weekday index 0 is Sunday.
 */
#include "model/business_hours.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "model/local_time.h"
#include "model/sanitize.h"
#include "store/obj.h"

namespace pelkar {

namespace {

constexpr int64_t kDefaultFrom = 8 * 60;
constexpr int64_t kDefaultTo = 17 * 60;
// Bounds the walk, which would otherwise not end for a calendar without a single working day.
constexpr int kMaxDays = 3660;

Time plusMinutes(const Time& t, int64_t minutes) {
  return t.add(std::chrono::minutes(minutes)).utc();
}

// "YYYY-MM-DD", as a holiday is written.
std::string dayStamp(const date::year_month_day& ymd) {
  const int year = int(ymd.year());
  if (year < 0 || year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}", year, unsigned(ymd.month()), unsigned(ymd.day()));
  }
  std::string out = "0000-00-00";
  auto put = [&](size_t at, unsigned value, size_t digits) {
    // Fills from the right, leaving leading zeros: 7 in two digits gives "07".
    for (size_t i = digits; i-- > 0; value /= 10) out[at + i] = char('0' + value % 10);
  };
  put(0, unsigned(year), 4);
  put(5, unsigned(ymd.month()), 2);
  put(8, unsigned(ymd.day()), 2);
  return out;
}

}  // namespace

// One or two digits for the hour, exactly two for the minute: "8:05" gives 485. "24:00" is
// accepted as 1440, the end of the day; "24:01" is not.
std::optional<int64_t> readClockTime(std::string_view text) {
  const std::string_view t = trimSpace(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) {
    return std::nullopt;
  }
  int64_t h = 0, m = 0;
  for (char c : t.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    h = h * 10 + (c - '0');
  }
  for (char c : t.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    m = m * 10 + (c - '0');
  }
  if (m > 59 || h > 24 || (h == 24 && m != 0)) return std::nullopt;
  return h * 60 + m;
}

std::optional<std::array<bool, 7>> readWeekdays(std::string_view text) {
  std::array<bool, 7> days{};
  if (trimSpace(text).empty()) return std::nullopt;
  for (const std::string& part : split(text, ",")) {
    const std::string_view d = trimSpace(part);
    if (d.size() != 1 || d[0] < '1' || d[0] > '7') return std::nullopt;
    // 7 % 7 is 0, so Sunday lands on index 0 and Monday on 1, the numbering of c_encoding.
    days[size_t((d[0] - '0') % 7)] = true;
  }
  return days;
}

bool isCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  unsigned v[3] = {0, 0, 0};
  const std::pair<size_t, size_t> parts[] = {{0, 4}, {5, 2}, {8, 2}};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t k = 0; k < parts[i].second; ++k) {
      const char c = text[parts[i].first + k];
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + unsigned(c - '0');
    }
  }
  // ok() knows month lengths and leap years: 2023-02-29 fails, 2024-02-29 passes.
  return date::year_month_day{date::year(int(v[0])), date::month(v[1]), date::day(v[2])}.ok();
}

// Returns the first problem found. readWeekdays and readClockTime refuse blank text too, so blank
// is tested first: it means the default and is no problem.
std::string calendarProblem(const Obj& cal) {
  if (cal.B("allDay")) return {};
  const auto unreadable = [&](std::string_view label, std::string_view value,
                              std::string_view used) {
    return fmt::format(
        "Kalender „{}“: {} „{}“ ist nicht lesbar; die Zielzeiten werden mit {} "
        "berechnet, bis der Wert im Kalender berichtigt ist",
        cal.S("displayName"), label, value, used);
  };
  const std::string days = cal.S("workdays");
  if (!trimSpace(days).empty() && !readWeekdays(days)) {
    return unreadable("Arbeitstage (1=Mo … 7=So)", days, "Montag bis Freitag");
  }
  const std::string start = cal.S("start");
  if (!trimSpace(start).empty() && !readClockTime(start)) {
    return unreadable("Arbeitsbeginn (HH:MM)", start, "08:00");
  }
  const std::string end = cal.S("end");
  if (!trimSpace(end).empty() && !readClockTime(end)) {
    return unreadable("Arbeitsende (HH:MM)", end, "17:00");
  }
  for (const std::string& line : split(cal.S("holidays"), "\n")) {
    const std::string_view day = trimSpace(line);
    if (!day.empty() && !isCalendarDate(day)) {
      return unreadable("Feiertag", day, "diesem Tag als Arbeitstag");
    }
  }
  // Only blank texts are still unread at this point, so the defaults stand in for those alone.
  const int64_t from = readClockTime(start).value_or(kDefaultFrom);
  const int64_t to = readClockTime(end).value_or(kDefaultTo);
  if (from >= to) {
    return fmt::format(
        "Kalender „{}“: das Arbeitsende liegt nicht nach dem Arbeitsbeginn; die "
        "Zielzeiten werden rund um die Uhr berechnet",
        cal.S("displayName"));
  }
  return {};
}

void checkCalendarHours(const Obj& cal) {
  if (cal.B("allDay")) return;
  const std::string start(trimSpace(cal.S("start")));
  const std::string end(trimSpace(cal.S("end")));
  const std::optional<int64_t> from = start.empty() ? kDefaultFrom : readClockTime(start);
  const std::optional<int64_t> to = end.empty() ? kDefaultTo : readClockTime(end);
  // Text that cannot be read passes here; only a readable pair in the wrong order is refused. With
  // start "18:00" and a blank end, 1080 meets the default 1020 and throws.
  if (!from || !to || *from < *to) return;
  const auto shown = [](const std::string& value, std::string_view used) {
    return value.empty() ? fmt::format("„{}“ (Vorgabe)", used) : fmt::format("„{}“", value);
  };
  throw Error(fmt::format(
      "Arbeitsende (HH:MM) {} liegt nicht nach Arbeitsbeginn (HH:MM) {}: ein Arbeitstag "
      "muss nach seinem Beginn enden",
      shown(end, "17:00"), shown(start, "08:00")));
}

int64_t parseHM(std::string_view text, int64_t def) {
  const std::string_view t = trimSpace(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) {
    return def;
  }
  int64_t h = 0, m = 0;
  if (!parseDecimal(t.substr(0, colon), h) || !parseDecimal(t.substr(colon + 1), m)) return def;
  return h * 60 + m;
}

BusinessHours readBusinessHours(const Obj* cal) {
  BusinessHours h;
  if (!cal || cal->B("allDay")) return h;
  bool any = false;
  for (const std::string& part : split(cal->S("workdays"), ",")) {
    int64_t n = 0;
    if (!parseDecimal(trimSpace(part), n)) continue;
    // A negative number leaves a negative remainder: it counts as given but names no day,
    // so a calendar of only such numbers has no working time at all.
    any = true;
    if (int64_t wd = n % 7; wd >= 0) h.workday[size_t(wd)] = true;
  }
  if (!any) {
    for (int d = 1; d <= 5; ++d) h.workday[size_t(d)] = true;
  }
  const std::string holidayText = cal->S("holidays");
  for (std::string_view rest = holidayText;;) {
    const size_t end = rest.find('\n');
    std::string_view day = trimSpace(rest.substr(0, end));
    if (!day.empty()) h.holidays.emplace_back(day);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Looked up for every day a walk passes.
  std::ranges::sort(h.holidays);
  h.from = parseHM(cal->S("start"), kDefaultFrom);
  h.to = parseHM(cal->S("end"), kDefaultTo);
  // An empty or reversed window holds no minutes; such a calendar counts around the clock.
  h.plain = h.from >= h.to;
  return h;
}

Time addBusinessMinutes(const Obj* cal, const Time& start, int64_t minutes) {
  if (!cal || cal->B("allDay") || minutes <= 0) return plusMinutes(start, minutes);
  return addBusinessMinutes(readBusinessHours(cal), start, minutes);
}

// Example with 08:00 to 17:00, Monday to Friday: 120 minutes from Friday 16:00 use 60 on Friday,
// pass over the weekend and end on Monday at 09:00.
Time addBusinessMinutes(const BusinessHours& h, const Time& start, int64_t minutes) {
  if (h.plain || minutes <= 0) return plusMinutes(start, minutes);
  int64_t left = minutes;
  Time t = start;
  // Once for the walk: reading TZ on each step of every deadline showed in the forms' cost.
  const date::time_zone* zone = localZone();
  for (int i = 0; i < kMaxDays && left > 0; ++i) {
    const date::local_days day = date::floor<date::days>(toLocal(zone, t));
    const Time midnight = fromLocal(zone, day);
    const date::weekday wd{day};
    const date::year_month_day ymd{day};
    const std::string stamp = dayStamp(ymd);
    if (h.workday[wd.c_encoding()] && !std::ranges::binary_search(h.holidays, stamp)) {
      // The window is measured as elapsed time from local midnight.
      const Time open = plusMinutes(midnight, h.from);
      const Time close = plusMinutes(midnight, h.to);
      const Time begin = t > open ? t : open;
      if (begin < close) {
        // Part minutes are cut off: from 16:59:30 to 17:00 nothing is available, and the walk goes
        // on to the next day.
        int64_t avail =
            std::chrono::duration_cast<std::chrono::minutes>(since(begin, close)).count();
        // The >= keeps an exact fit on the same day: 60 minutes from 16:00 end at 17:00, not at
        // the next opening.
        if (avail >= left) return plusMinutes(begin, left);
        left -= avail;
      }
    }
    // By calendar day, not by adding 24 hours, because a day with a clock change can be 23 or 25
    // hours long.
    t = fromLocal(zone, day + date::days(1));
  }
  // Reached when the day limit runs out with minutes left: the result is the local midnight after
  // the last day walked.
  return t.utc();
}

}  // namespace pelkar
