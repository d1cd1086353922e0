#pragma once
// Who is logged on at a device, and at which device a ticket's user sits. The device service
// takes the snapshot and sends it over its agent link; the gateway stores it per device,
// describes it in German and matches it against the identities a ticket system sends. Every
// function here but rcLogonsNow and setPlatformLogons is pure: no input or output, no shared
// state, safe on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

struct Time;

// One user logon on a device.
struct rcLogon {
  std::string User;     // "DOMAIN\name" when the session has a domain, else the bare name
  std::string UPN;      // lower case; empty when unknown or for an account local to the device
  std::string Name;     // display name
  std::string Since;    // logon time, RFC 3339 UTC to the second; empty when unknown
  std::string State;    // "active", "locked" or "disconnected"
  int64_t IdleSec = 0;  // seconds since the last input; -1 when unknown
  std::string Kind;     // "console" or "rdp"
  int64_t Session = 0;  // the operating system's session number
  std::string Changed;  // set by the gateway only: since when this user in this session is in State
};

// A ticket user's identity: principal names and mail addresses (also as "smtp:"/"sip:"
// addresses) and display names.
struct rcIdent {
  std::vector<std::string> IDs;
  std::vector<std::string> Names;
};

// One device's class for a ticket's user: "here", "away", "other", "nobody", "offline" or
// "unknown"; How is "upn", "name" or empty, Logon the matching logon when there is one.
struct rcDevMatch {
  std::string Class;
  std::string How;
  std::optional<rcLogon> Logon;
};

// A device offered for the preferred choice; never written as JSON.
struct rcCand {
  std::string ID;
  bool Busy = false;  // already in a session
  rcDevMatch Match;
};

// JSON forms, written in field order. rcLogon: "user", "upn", "name", "since", "state",
// "idleSec", "kind", "session", "changed"; "idleSec", "user" and "state" always, "session"
// left out when 0 and the other texts when empty. rcDevMatch: "class", "how" (when set),
// "logon" (when present).
void writeLogon(JsonWriter& w, const rcLogon& l);
void writeLogons(JsonWriter& w, const std::vector<rcLogon>& list);
void writeDevMatch(JsonWriter& w, const rcDevMatch& m);
std::string logonJson(const rcLogon& l);

// Decoders as the agent link and the ticket system's requests need them: keys matched
// without regard to case, unknown keys ignored, null as absent, integers and floating-point
// numbers alike for the numbers (a fraction is cut off). A member of the wrong kind makes
// the whole value fail: nullopt. For a logon list, `v` must be an array of such objects.
std::optional<rcLogon> decodeLogon(const Json& v);
std::optional<std::vector<rcLogon>> decodeLogons(const Json& v);
std::optional<rcIdent> decodeIdent(const Json& v);

// "active" 0, "locked" 1, "disconnected" 2, anything else 3.
int rcStateRank(std::string_view state);
// The idle seconds when known (0 or more), else 2^30 so that unknown sorts after every known.
int64_t rcIdleRank(int64_t idleSec);

// Sorts in place, stably: lower state rank first; at equal rank a "console" logon before one
// that is not; then lower idle rank.
void rcSortLogons(std::vector<rcLogon>& list);

// The change key of a list: per logon, lower-case User, UPN, State, Kind and Session, so a
// change of idle time, name, logon time or stamp alone leaves it as it is.
std::string rcLogonKey(const std::vector<rcLogon>& list);

// The German one-line description: "Name (UPN or User)", the state word, "Remotedesktop" for
// RDP and, when active with a known idle time, "Leerlauf …", joined by " · ".
std::string rcLogonText(const rcLogon& l);
// "unter 1 Min.", "N Min." or "H Std. M Min.".
std::string rcIdleText(int64_t seconds);

// The gateway's new stored list from its stored one and a fresh, already sorted report:
// texts trimmed and cut (User, UPN and Name to 120 characters, Since to 40, Kind to 12), UPN
// lower-cased, an unknown state taken as "active", Changed set to `now` unless the stored
// list had this user in this session in the same state; at most 20 entries.
std::vector<rcLogon> rcMergeLogons(const std::vector<rcLogon>& old, const std::vector<rcLogon>& cur,
                                   const Time& now);

// An identity in comparable form: trimmed, lower case, a leading "smtp:" and then "sip:"
// removed ("SMTP:sip:x" gives "x").
std::string rcNormID(std::string_view s);
// Lower case, letters and decimal digits only, at most 20 characters.
std::string rcSqueeze(std::string_view s);

// "upn" when the logon's principal name is among the ids, "name" when an Entra account
// ("AzureAD\account") squeezes to one of the names or to the local part of an id, else "".
// A logon with a principal name is never matched by name.
std::string rcLogonMatch(const rcLogon& l, const rcIdent& id);

// One device's class for a user; `known`: the device has reported its logons at least once.
// The first matching logon is carried whatever the class, an offline device's too.
rcDevMatch rcClassify(bool online, bool known, const std::vector<rcLogon>& logons,
                      const rcIdent& id);

// The id of the device a session for the user should go to: among the free "here"
// candidates the one whose logon is most present (state, then idle time, then console, then
// a match by principal name), the earlier one on a tie; "" when none qualifies.
std::string rcPickPreferred(const std::vector<rcCand>& cands);

// The logons of a test file: a JSON array of logons as they are, else one logon object with
// a non-empty "user", else none.
std::vector<rcLogon> rcParseTestLogons(std::string_view bytes);

// What the device service hands to the logon source: its configuration folder and whether it
// runs inside the caller's process instead of as a service.
struct rcLogonOpts {
  std::string Dir;
  bool InProc = false;
};

// The operating system's logon source; `opts` may be null. Empty until the platform sets it
// at start-up; while it is empty the device reports no logons.
using rcLogonSource = std::function<std::vector<rcLogon>(const rcLogonOpts* opts)>;
void setPlatformLogons(rcLogonSource source);

// The device's logons now, sorted. With TOLVI_RC_TEST exactly "1" and a folder given, the
// file "test-logon.json" there stands in for the platform when it can be read; otherwise the
// platform source, or none while it is unset. Safe on any thread.
std::vector<rcLogon> rcLogonsNow(const rcLogonOpts* opts);

}  // namespace pelkar
