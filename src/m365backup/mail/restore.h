#pragma once
// The mail restore: messages, calendar events and contacts of one mailbox snapshot written
// back into a mailbox of the customer's tenant through the write app. Nothing is overwritten:
// every restore makes a new top-level folder (numbered when the name is taken) with the
// backed-up folder tree below it, and a new calendar and contact folder of the same name.
// Ordinary messages go up as MIME, which Exchange keeps as drafts; items exported through the
// import/export interface go back through one import session of that interface, unchanged.
//
// Threads: a restore runs on its job's thread and handles one message at a time; the pacer,
// the folder maps and the import address belong to that thread alone.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/service/graph.h"

namespace pelkar {

class mbJob;

// What a mail restore is asked to do; handed to the job by value.
struct mbMailRestoreReq {
  std::string Snapshot;
  std::vector<std::string> Items;    // message ids
  std::vector<std::string> Folders;  // folder ids with their sub-folders, or "__all",
                                     // "__calendar", "__contacts"
  std::string Target;                // mailbox address; empty: the snapshot's own mailbox
  std::string FolderName;            // empty: "Wiederhergestellt" with date and time
  std::string Method;                // carried, no effect
  std::string Reason;
  std::string Actor;
  std::string Ticket;  // carried, no effect
};
// The request body's keys ("snapshot", "items", "folders", "target", "folderName", "method",
// "reason", "actor", "ticket"); keys of the wrong type count as absent.
mbMailRestoreReq mbReadMailRestoreReq(const Json& v);

// Limits the upload volume of one restore job to kLimit bytes per window of kWindow. The
// window starts when the pacer is made. One thread only.
class mbUploadPacer {
 public:
  static constexpr int64_t kLimit = int64_t(140) << 20;
  static constexpr std::chrono::seconds kWindow{300};

  explicit mbUploadPacer(mbClock& clock = mbRealClock());
  // Counts `n` bytes about to go out. When they would pass the limit it first waits for the
  // end of the current window and starts a new one; a single message larger than the limit
  // still passes after at most that one wait. Throws the context's error when the context
  // ends while waiting, and only then.
  void add(const CancelCtx& ctx, int64_t n);

 private:
  mbClock& clock_;
  mbClock::TimePoint win_;
  int64_t bytes_ = 0;
};

// The name, trimmed and made file-safe; for a name of blanks only "Wiederhergestellt " and
// the local date and time of `now` ("Wiederhergestellt 2025-03-07 14.05").
std::string mbRestoreFolderName(std::string_view name, const Time& now);

// Makes the mail folder `name` at the top of the mailbox (empty `parent`) or below `parent`
// and returns its id. A taken name is tried again as "name (2)" … "name (19)"; without
// `unique` an existing folder of the plain name is used instead. Errors other than a taken
// name are thrown as they came; after the last attempt "Zielordner konnte nicht angelegt
// werden".
std::string mbCreateMailFolder(const CancelCtx& ctx, mbGraph& g, const std::string& mailbox,
                               const std::string& parent, const std::string& name, bool unique);

// The restore job "mailrestore". It needs the job's repository and its write client. Single
// messages that fail are logged in the result and counted; when any failed the job ends with
// "%d von %d Nachrichten nicht zurückgesichert", the result set. `paceClock` times the
// pacer's window.
void runMailRestore(mbJob& job, const CancelCtx& ctx, const mbMailRestoreReq& req,
                    mbClock& paceClock = mbRealClock());

}  // namespace pelkar
