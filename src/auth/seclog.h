#pragma once
// The security log: an append-only record of every security-relevant action, in the folder
// "protokoll" of the data directory, one file per UTC month ("2026-12.log"). Each entry is
// one line: the standard base64 of the entry's JSON sealed with AES-256-GCM under a key
// derived from the data key, chained to the line before it by the SHA-256 of that line's
// text, across month files and across restarts. A changed, removed or inserted line is
// found by `verify`. Layout in docs/formats.md.
//
// Threads: `add` and `verify` may run from any thread at once; one lock serialises each
// whole append (sequence number, chain head, file write and flush) and each whole
// verification walk. `files`, `decode`, `readLines` and `prune` take no lock, so views read
// month files while appends go on.
//
// Failures: opening never fails and appending never reports to its caller — the action
// being logged is never blocked by its log. An entry that cannot be written is reported on
// standard error instead and leaves a gap of one in the sequence numbers; the chain stays
// intact, since the head only moves when a line was written.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class Request;
class Tx;

// The folder below the data directory, the key purpose and the associated data of a line.
inline constexpr std::string_view kSecLogDir = "protokoll";
inline constexpr std::string_view kSecLogPurpose = "protokoll";
// The display name of entries the server writes without a request (start, migration, purges).
inline constexpr std::string_view kSecLogServerUser = "Pelkar";
// The retention setting, in months, read by the job pass; 24 when unset.
inline constexpr std::string_view kSecLogMonthsSetting = "secLogMonths";
inline constexpr int kSecLogMonthsDefault = 24;
// The retention as the store holds it, for `prune`: the setting as an integer (a fraction
// cut off), 24 when it is unset or no number.
int64_t secLogMonths(const Tx& tx);
// The longest line a reader takes.
inline constexpr size_t kSecLogMaxLine = 4 << 20;

// One entry. The JSON keys, in this order: "seq", "at", "user" (always), "uid" (when set),
// "ip" (when set), "event", "detail" (when set), "ok", "prev" (always).
struct SecEvent {
  int64_t Seq = 0;
  Time At;             // written in UTC with the fraction it needs
  std::string User;    // display name; "Pelkar" for the server itself; may be empty
  std::string UserID;  // object id of the acting user
  std::string IP;      // client address without port
  std::string Event;   // dotted lower-case name ("login.fail")
  std::string Detail;  // free German text
  bool OK = false;
  std::string Prev;  // digest of the line before; empty in the first entry of a new log
};

// The German label of an event name for views and exports; the name itself for a name the
// table does not know.
std::string_view secEventLabel(std::string_view event);

// The lines of a file, each trimmed of white space (a CR before the LF goes with it), empty
// ones left out. A line longer than kSecLogMaxLine or a read error ends the reading: the
// lines before it come back with `error` set. A file that cannot be opened gives no lines.
struct SecLogLines {
  std::vector<std::string> lines;
  std::string error;  // empty when the whole file was read
};
SecLogLines readLines(const std::string& path);

// The month (local calendar date year-month-day moved back by `months` calendar months, a
// day the target month lacks rolling over into the next) below which `prune` deletes, as
// "YYYY-MM".
std::string secLogPruneLimit(int year, int month, int day, int64_t months);

class SecLog {
 public:
  // What the log reads as the current time (UTC). Tests hand in one they set by hand.
  using Clock = std::function<Time()>;

  // Opens the log of the data directory `dataDir` with the store's 32-byte data key:
  // creates the folder (0700; a failure is left for the appends to report), and takes the
  // chain head and the sequence number from the last line of the newest month file. Never
  // fails; an unreadable newest file or an undecodable last line leave an empty head or a
  // zero sequence. Older month files are not read.
  SecLog(const std::string& dataDir, std::string_view dataKey, Clock clock = Time::now);
  SecLog(const SecLog&) = delete;
  SecLog& operator=(const SecLog&) = delete;

  // Appends one entry: the caller fills User, UserID, IP, Event, Detail and OK; `add` sets
  // Seq, Prev and — when it is the zero time — At. The line goes to the month file of At
  // (UTC), opened for appending (0600 when new), written in one write, flushed to disk and
  // closed again. No result (see the failure contract above).
  void add(SecEvent e);

  // The names (not paths) of the month files: every "*.log" in the folder, ascending. A
  // folder that cannot be listed gives none.
  std::vector<std::string> files() const;
  // One line back into its entry. Throws Error when the text is no padded standard base64,
  // the seal does not open (wrong key, changed bytes, "verschlüsselte Daten zu kurz"), or
  // the JSON is malformed; keys the record lacks are left at their defaults.
  SecEvent decode(std::string_view line) const;

  // Walks every line of every month file as one chain and reports the first fault only:
  // the count of entries that passed before it and a German problem text (empty when the
  // whole chain is intact). The "prev" of the very first line is not checked, so a log
  // whose oldest months were pruned still verifies; sequence numbers are not checked.
  struct Verified {
    int64_t count = 0;
    std::string problem;
  };
  Verified verify();

  // Deletes every month file older than `months` calendar months before the current local
  // date (secLogPruneLimit); 0 or fewer keeps everything. Failures are ignored.
  void prune(int64_t months);

  const std::string& dir() const { return dir_; }

 private:
  // A line's sealed text, opened; throws as decode does.
  std::string open(std::string_view line) const;

  const std::string dir_;
  const std::string key_;
  const Clock clock_;
  std::mutex mu_;     // guards last_, seq_ and the order of appends
  std::string last_;  // digest of the last line written; empty when none
  int64_t seq_ = 0;   // last sequence number handed out
};

// What `audit` knows of the caller when the caller's rights are known (the Perm's Name and
// UserID).
struct AuditCaller {
  std::string_view name;
  std::string_view userID;
};

// The address recorded for a request: the host part of its peer address ("[::1]:80" gives
// "::1"), the whole address when it has no port part. No forwarding header is consulted.
std::string auditAddress(const Request& r);

// Records one event of a request (`r` may be null, `who` may be null) in `log` (may be
// null: nothing is recorded). User and uid come from `who`, empty without one.
void audit(SecLog* log, const Request* r, const AuditCaller* who, std::string_view event,
           std::string_view detail, bool ok);
// The same where only a name is known (a failed login): no uid.
void auditName(SecLog* log, const Request* r, std::string_view user, std::string_view event,
               std::string_view detail, bool ok);

}  // namespace pelkar
