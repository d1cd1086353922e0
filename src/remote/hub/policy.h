#pragma once
// A customer's remote-control policy: whether and under which conditions technicians may
// open sessions to its devices. Stored as the property "rcPolicy" of the Organisation; a
// customer without it has the defaults below. Plain values, safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class Tx;

struct rcPolicy {
  bool Enabled = true;
  bool RequireReason = true;
  bool RequireTicket = false;
  bool RequireMFA = true;
  bool AllowControl = true;
  std::string Hours;  // service hours; empty: at any time
  int64_t MaxMinutes = 120;
  int64_t IdleMinutes = 15;  // 0: never disconnected for idleness
  bool Record = false;
  int64_t RetentionDays = 90;
  bool Unattended = false;
  std::string UnattendedBy;
  std::string UnattendedUntil;  // last day of the approval, "YYYY-MM-DD", local calendar
  std::string Contract;

  // Whether unattended access is approved at `now`: switched on, an approver named (not
  // only white space), and `now` before the end of the local day UnattendedUntil. A date
  // that does not parse gives false.
  bool unattendedValid(const Time& now) const;
};

// The policy of customer `orgID`, inside the caller's transaction (opens none): the
// defaults, overlaid key by key by the object's "rcPolicy" when that is a JSON object (a
// value of the wrong type keeps the default); a maximum or retention of 0 or less falls
// back to 120 or 90. An empty or unknown id gives the defaults. Never throws.
rcPolicy orgRCPolicy(const Tx& tx, std::string_view orgID);

// The policy in one German line, its parts joined by " · ": "Fernwartung nicht freigegeben"
// when disabled, else the kind of access, the service hours, the time limits, the second
// factor, the ticket, the recording and the unattended approval, each where it applies. An
// unattended approval is named even when it has run out: the line states the policy as set.
std::string rcPolicySummary(const rcPolicy& p);

// Service hours: a comma-separated list such as "Mo-Fr 07:00-19:00, Sa 08:00-12:00"; a
// day is known by its first two letters (German abbreviations, "so" 0 … "sa" 6).
//
// Whether `t` (taken in the server's local time) lies inside `hours`: an empty text means
// always; else the first entry whose days and times match (start inclusive, end exclusive).
// Evaluates stored texts as they are, even forms that validHours refuses today.
bool inHours(std::string_view hours, const Time& t);
// Nothing for a usable text (an empty one included), else the German message: the format
// message for an entry without exactly a days and a times field, for three or more days in
// a range and for a range that runs backwards; the unknown-day message; the time message
// for times that do not read as "H:MM-H:MM", that do not run forwards, or that leave the day
// (a minute above 59, an end after 24:00).
std::optional<std::string> validHours(std::string_view hours);

// The fourteen keys of the stored form, in the order of the record.
Json rcPolicyJson(const rcPolicy& p);

}  // namespace pelkar
