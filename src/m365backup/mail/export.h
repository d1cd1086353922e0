#pragma once
// The calendar events and contacts a mailbox backup stored, as Graph returned them, turned
// into one iCalendar file and one vCard 3.0 file. The converters never fail: values of an
// unexpected type count as missing.
//
// Lines are folded at 73 octets, below the 75 the formats allow, so that clients that count
// the line end too still read them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"

namespace pelkar {

class mbRepo;

// Backslash, ";", "," escaped; CR LF and LF as "\n". A lone CR stays.
std::string mbICSEsc(std::string_view s);
// Backslash, ";", "," escaped and LF as "\n"; every CR stays.
std::string mbVCFEsc(std::string_view s);
// One content line with its closing CR LF, folded at 73 octets.
std::string mbFold(std::string_view line);
// A Graph date-time object ("dateTime", "timeZone") as "YYYYMMDDTHHMMSSZ"; an IANA zone is
// applied, any other name counts as UTC. Nothing when the value does not parse.
std::optional<std::string> mbICSTime(const Json& v);
// The RRULE value of a Graph recurrence, "" when it cannot be written. `allDay` writes UNTIL
// as a date, as DTSTART is one then.
std::string mbRRule(const Json& recurrence, bool allDay = false);
// A list (JSON array) of Graph events as one calendar; series occurrences and exceptions left
// out.
std::string mbEventsICS(const Json& events);
// A list (JSON array) of Graph contacts as vCards.
std::string mbContactsVCF(const Json& contacts);
// The stored list under `ids` converted; "" for no ids or an empty list. Read and decoding
// errors are thrown.
std::string mbTreeICS(const CancelCtx& ctx, mbRepo& repo, const std::vector<std::string>& ids);
std::string mbTreeVCF(const CancelCtx& ctx, mbRepo& repo, const std::vector<std::string>& ids);

}  // namespace pelkar
