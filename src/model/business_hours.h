#pragma once
// Business time of a "Calendar" object: workdays, daily hours and holidays, walked in the
// server's local time zone (model/local_time.h). Pure functions of their arguments and TZ.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// `start` plus `minutes` of business time in the calendar (UTC). Without a calendar, with
// "allDay", with minutes <= 0 or with hours that do not increase, plain minutes are added.
// The walk covers at most 3,660 days; a calendar without any usable day ends there.
Time addBusinessMinutes(const Obj* calendar, const Time& start, int64_t minutes);

}  // namespace pelkar
