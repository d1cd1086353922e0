#pragma once
// Who is logged on at this computer, from logind (loginctl through the program runner) or,
// where there is no logind (containers), from utmp. Each logon's identity (principal name,
// full name, idle time) is cached per logon; an active console logon is measured again at
// most every 55 s, by the caller's measurement inside the session.
//
// Threads: LogonSource::list may run on several threads at once; the cache is guarded by
// one mutex, never held across a measurement.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace pelkar {

// One user logon; the fields and their texts are the device service's logon record.
struct OsLogon {
  std::string User;   // the account name
  std::string UPN;    // lower case; only for directory accounts (a name with "@")
  std::string Name;   // the account's full name (GECOS)
  std::string Since;  // RFC 3339 UTC to the second; empty when unknown
  std::string State;  // "active", "locked" or "disconnected"
  int64_t IdleSec = -1;
  std::string Kind;  // "console" or "rdp"
  int64_t Session = 0;
};

// What is measured of one user inside the session: the "whoami" answer.
struct OsWho {
  std::string UPN;
  std::string Name;
  int64_t IdleSec = -1;
  std::chrono::system_clock::time_point at{};  // when measured; not part of the answer
};

// {"upn":…,"name":…,"idleSec":…}; a UPN without "@" is emptied.
std::string osWhoJson(const OsWho& w);
// Throws Error for text that is no such object.
OsWho osWhoFrom(std::string_view json);

// The session ids of "loginctl list-sessions --no-legend": the first word of each line.
std::vector<std::string> parseLoginctlList(std::string_view out);
// The blocks of "loginctl show-session ID… -p …", split at blank lines: property to value.
std::vector<std::map<std::string, std::string>> parseLoginctlShow(std::string_view out);
// A logind time property: microseconds since 1970, or "Www YYYY-MM-DD hh:mm:ss UTC" as
// loginctl prints it under TZ=UTC. nullopt for anything else, and for 0 (not set).
std::optional<int64_t> loginctlTimeUs(std::string_view value);

// The account's full name: the GECOS field up to its first ",", "" when unknown.
std::string accountFullName(const std::string& user);

// seat0's active session, from "loginctl show-seat seat0 -p ActiveSession"; 0 when none.
int64_t consoleSession(const ProcessRunner& run);

// The user of a logind session and that user's own environment, for a start inside the
// session: HOME, USER, LOGNAME and SHELL from the account; the display, D-Bus, language
// and XDG_* variables from the first process of the session's scope that has a DISPLAY,
// else DISPLAY from the session's property; XDG_RUNTIME_DIR /run/user/<uid> unless set.
// `sysRoot` is prefixed to /sys and /proc (tests). Throws Error with the cause.
UserStart sessionUser(int64_t session, const ProcessRunner& run, const std::string& sysRoot = "");

// The running user, measured now: UPN from an account name with "@", the GECOS name, the
// idle time on $DISPLAY (-1 without one). What "whoami" prints.
OsWho osWhoSelf();

// `argv` ("<program> fernwartung-agent whoami") run as the session's user in the session's
// environment; its answer, read up to 8,192 bytes within 8 s. Throws Error "whoami: keine
// Antwort" (the child then killed), the session lookup's or the decoding's error.
OsWho osWhoInSession(int64_t session, const ProcessRunner& run,
                     const std::vector<std::string>& argv);

class LogonSource {
 public:
  ProcessRunner run = defaultRunner();
  std::function<std::string(const std::string& user)> fullName = accountFullName;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The measurement of the running user (the logon in our own session); none when empty.
  std::function<OsWho()> whoSelf;
  // The measurement inside another session; throws Error on failure. Used only when
  // `mayLaunch` (a service run as root, not in-process).
  std::function<OsWho(int64_t session)> whoInSession;
  bool mayLaunch = false;
  int64_t ownSession = 0;  // the logind session this process belongs to; 0 for none
  std::string utmpPath = "/var/run/utmp";

  // The logons now; utmp's when loginctl cannot list the sessions; empty when neither can.
  std::vector<OsLogon> list();

  // The logons of the parsed blocks, without identity: the mapping alone.
  static std::vector<OsLogon> mapSessions(
      const std::vector<std::map<std::string, std::string>>& blocks,
      std::chrono::system_clock::time_point now);
  // The USER_PROCESS entries of a utmp file, each an active console logon.
  static std::vector<OsLogon> utmpLogons(const std::string& path);

 private:
  OsWho whoFor(const std::string& key, const OsLogon& l);

  std::mutex mu_;
  std::map<std::string, OsWho> cache_;
};

}  // namespace pelkar
