#pragma once
// The archive's dates: when a message's retention ends, the month and stamp its keys are
// named by, the day as its messages show it, and the lock end actually written, which the
// test setting may shorten on a store of this machine. Everything is counted in UTC. Pure
// functions apart from the environment read of the test setting; safe on any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/timeutil.h"
#include "m365backup/backend/store.h"

namespace pelkar {

// 31 December, 23:59:59 UTC, of the year of `date` (in UTC) plus `years`.
Time mbArcUntil(const Time& date, int64_t years);
// "YYYY-MM" of the time in UTC.
std::string mbArcMonth(const Time& t);
// "YYYYMMDDTHHMMSS.nnnnnnnnn" of the time in UTC: fixed width, so key order is time order.
std::string mbArcStamp(const Time& t);
// The test setting "M365B_TEST_ARCHIV_SPERRTAGE", read only while "M365B_ALLOW_SIM" is "1":
// a whole number of days >= 0, else 0.
int64_t mbArcTestLockDays();
// The test days that apply to a store: mbArcTestLockDays for a local store or an S3 endpoint
// on this machine; 0 for any other target, and the first such refusal of the process logs
// that the setting was ignored (it would shorten locks that cannot be undone).
int64_t mbArcTestDaysFor(const mbStorageCfg& cfg);
// The UTC day of `t` as "DD.MM.YYYY", as the archive's messages and files name days.
std::string mbArcDayDE(const Time& t);
// The shortest lock an archive object gets on a store with Object Lock, counted from its
// write: the store takes no retention end in the past, and one day keeps clear of any clock
// difference between the service and the store.
inline constexpr std::chrono::hours kMbArcMinLock{24};
// The lock end actually written: now + testDays × 24 h when testDays > 0, else `until`.
Time mbArcEffectiveUntil(const Time& until, const Time& now, int64_t testDays);

}  // namespace pelkar
