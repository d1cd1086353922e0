#pragma once
// The workload "files": every user's OneDrive, the SharePoint libraries and the Teams files of
// a customer, each drive brought up to date through the Graph delta enumeration and ended
// with one snapshot of kind "drive". A drive's delta state ("laufwerke/<id>.enc") lets the
// next run continue where this one stopped: an unfinished enumeration at its saved page, a
// finished one from its delta link; files whose download failed or never started are fetched
// first. Content streams through SHA-256, QuickXorHash and the chunker into the repository.
//
// Threads: the workload runs on the job's task; only the download workers of one
// downloadMany call run beside it, each on its own item, and the caller waits for them all
// before it touches the item set again.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/service/drive.h"

namespace pelkar {

class mbJob;
class mbService;
struct mbRegistry;

// What one delta page did to a drive state.
struct mbDeltaResult {
  std::vector<std::string> fetch;  // file ids to download, in page order
  std::vector<std::string> perms;  // item ids whose permissions are to be read
  int64_t added = 0;               // files without an earlier record
  int64_t changed = 0;             // files with one whose content is fetched again
  int64_t deleted = 0;
};
// The item rules for every entry of the page's "value" in order; `perms` is the policy's
// permission switch. Entries that are no objects or carry no id are passed over.
void mbApplyDelta(mbDriveState& st, const Json& page, bool perms, mbDeltaResult& out);

// Discovery by the policy's switches and exclusions; its problems become warnings.
std::vector<mbDrive> discoverDrives(mbJob& job, const CancelCtx& ctx);
// One drive up to its snapshot; `index` is its place in the run (for progress).
void backupDrive(mbJob& job, const CancelCtx& ctx, const mbDrive& drive, int64_t index);

struct mbFetchCount {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t failed = 0;
};
// Parallel fetch of the items' content, at most the policy's maxParallel (4) at a time; no
// download starts once the volume limit is reached or the job is cancelled.
mbFetchCount downloadMany(mbJob& job, const CancelCtx& ctx, const std::string& driveID,
                          const std::vector<mbItem*>& items);
// Fetches, hashes and stores one file's content; returns its bytes. Throws with nothing of
// the item changed but the bytes stored so far.
int64_t downloadItem(mbJob& job, const CancelCtx& ctx, const std::string& driveID, mbItem& it);

// The permission queue of one run. Ids, not items: a later entry of the same page may
// replace or delete the item before the queue is flushed.
class mbPermQueue {
 public:
  void queuePerms(mbJob& job, const std::string& itemID);
  // Reads the permissions of every queued item still in `items`; a storage error of the
  // permission blob is thrown.
  void flushPerms(mbJob& job, const CancelCtx& ctx, const std::string& driveID,
                  std::map<std::string, mbItem>& items);

 private:
  std::vector<std::string> q_;
};

// The workload; throws "kein Laufwerk konnte gesichert werden" when every drive failed.
void runFiles(mbJob& job, const CancelCtx& ctx);
// Registers "files", and the blobs its snapshots and drive states keep alive.
void mbRegisterFiles(mbRegistry& r);

}  // namespace pelkar
