#pragma once
// Business time of a "Calendar" object: workdays, daily hours and holidays, walked in the
// server's local time zone (model/local_time.h). Pure functions of their arguments and TZ.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

struct Obj;

// "HH:MM" as minutes after midnight, without a range check ("25:00" is 1500, "8:5" is 485);
// `def` for anything else.
int64_t parseHM(std::string_view text, int64_t def);

// The strict forms a calendar's fields are entered in, the ones every value of them must
// have to be read as meant: "H:MM" or "HH:MM" from 00:00 to 24:00; weekday numbers 1 (Monday)
// to 7 (Sunday) separated by commas, blanks allowed around them; a date "JJJJ-MM-TT" that
// exists. Each gives nullopt for anything else.
std::optional<int64_t> readClockTime(std::string_view text);
std::optional<std::array<bool, 7>> readWeekdays(std::string_view text);  // index 0 = Sunday
bool isCalendarDate(std::string_view text);

// The first value of the calendar that its strict form does not read, as the German message
// the user reads ("Kalender „Büro“: Arbeitsbeginn (HH:MM) „25:99“ ist nicht lesbar …");
// empty when every value reads. addBusinessMinutes walks such a calendar with its defaults,
// so a deadline computed with it is not what the calendar means.
std::string calendarProblem(const Obj& calendar);

// Throws, with a German message naming both fields and their values, when the calendar's
// working day does not end after it begins (empty fields count with their defaults 08:00
// and 17:00); a walk of such hours would put every deadline outside working time. Values
// that do not read and "allDay" calendars pass: the field checks and the walk see to those.
void checkCalendarHours(const Obj& calendar);

// `start` plus `minutes` of business time in the calendar (UTC). Without a calendar, with
// "allDay", with minutes <= 0 or with hours that do not increase, plain minutes are added.
// The walk covers at most 3,660 days; a calendar without any usable day ends there.
Time addBusinessMinutes(const Obj* calendar, const Time& start, int64_t minutes);

// What addBusinessMinutes reads of a calendar, read once for many walks of it.
struct BusinessHours {
  bool plain = true;                  // minutes are added plainly, whatever the walk
  std::array<bool, 7> workday{};      // index 0 = Sunday
  std::vector<std::string> holidays;  // the lines of "holidays", trimmed, sorted
  int64_t from = 0, to = 0;           // the daily window, minutes after local midnight
};
BusinessHours readBusinessHours(const Obj* calendar);
// addBusinessMinutes(calendar, start, minutes) for hours = readBusinessHours(calendar).
Time addBusinessMinutes(const BusinessHours& hours, const Time& start, int64_t minutes);

}  // namespace pelkar
