#pragma once
// The server's local time zone, which decides day boundaries ("@today", dates without a
// time, business days). It is the zone named by TZ as the C library reads it (unset: the
// system's zone from /etc/localtime; empty or unknown: UTC), resolved on the system tzdata
// with its daylight-saving rules. Safe from any thread; TZ is read on every call, so a
// change of TZ takes effect at once.

#include <date/date.h>

#include <string>

#include "base/timeutil.h"

namespace date {
class time_zone;
}

namespace pelkar {

const date::time_zone* localZone();

// The local wall-clock time of `t` in whole seconds (the fraction is cut off).
date::local_seconds toLocal(const Time& t);
// The instant of a local wall-clock time. A time that occurs twice when the clocks go back
// takes the earlier instant; one that the clocks skip is read with the offset in force
// before the change (02:30 on the spring-forward night is 03:30 summer time).
Time fromLocal(date::local_seconds lt);
// The same in a zone the caller looked up once (localZone()), for walks over many days.
date::local_seconds toLocal(const date::time_zone* zone, const Time& t);
Time fromLocal(const date::time_zone* zone, date::local_seconds lt);

// The local date and the local time to the minute as German users read them: "15.12.2026"
// and "15.12.2026 21:05".
std::string localDateDE(const Time& t);
std::string localMinuteDE(const Time& t);
// The local date as file names carry it, sorting by day: "2026-12-15".
std::string localDateISO(const Time& t);

}  // namespace pelkar
