#pragma once
// Business time of a "Calendar" object: workdays, daily hours and holidays, walked in the
// server's local time zone (model/local_time.h). Pure functions of their arguments and TZ.

#include <cstdint>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

struct Obj;

// "HH:MM" as minutes after midnight, without a range check ("25:00" is 1500, "8:5" is 485);
// `def` for anything else.
int64_t parseHM(std::string_view text, int64_t def);

// `start` plus `minutes` of business time in the calendar (UTC). Without a calendar, with
// "allDay", with minutes <= 0 or with hours that do not increase, plain minutes are added.
// The walk covers at most 3,660 days; a calendar without any usable day ends there.
Time addBusinessMinutes(const Obj* calendar, const Time& start, int64_t minutes);

}  // namespace pelkar
