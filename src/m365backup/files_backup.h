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

namespace pelkar {

class mbJob;
class mbService;
struct mbRegistry;

struct mbDrive {
  std::string ID;
  std::string Name;
  std::string Type;   // "onedrive", "sharepoint" or "teams"
  std::string Owner;  // the user principal name of a OneDrive
  std::string WebURL;
  std::string Site;  // the site's address of a library
};
Json mbDriveJSON(const mbDrive& d);
mbDrive mbReadDrive(const Json& v);

// One file or folder of a drive, in the drive state and in the snapshot tree.
struct mbItem {
  std::string ID;
  std::string Parent;
  std::string Name;
  bool Folder = false;  // a folder, a package or the root: never downloaded
  bool Root = false;
  int64_t Size = 0;
  std::string Mod;  // as Graph sends it, the client-side time preferred
  std::string Created;
  std::string ModBy;
  std::string CTag;    // the change-detection key
  std::string QXH;     // the quickXorHash Graph reported
  std::string OurQXH;  // computed over the stored content
  std::string SHA;     // lower-case hex
  std::vector<std::string> Chunks;
  bool Pending = false;  // content still to be fetched
  std::string Err;       // the last failed download
  bool Shared = false;
  std::string Perms;  // blob id of the permission list
  std::string Links;  // sorted selection of "anonym", "benutzer", "extern", "organisation"
};
// Short keys; every key but "id" and "n" left out when empty, false or zero.
void mbWriteItem(JsonWriter& w, const mbItem& it);
// Keys of the wrong kind count as absent.
mbItem mbReadItem(const Json& v);

struct mbDriveState {
  mbDrive Drive;
  std::string DeltaLink;
  std::string NextLink;
  bool Resync = false;  // a full re-enumeration over an existing item set is under way
  std::set<std::string> Seen;
  std::map<std::string, mbItem> Items;
  Time LastFull;  // the zero time until a run without a saved link completed
  int64_t Resyncs = 0;
};
std::string mbDriveStateJSON(const mbDriveState& st);
mbDriveState mbReadDriveState(const Json& v);
// What an item keeps from the cleanup: its chunks and its permission list.
void mbItemLive(const mbItem& it, std::set<std::string>& live);
// The blobs every drive state of the customer names: incremental runs rely on them, whichever
// snapshot stored them.
void mbDriveStatesLive(mbService& svc, const std::string& customer, std::set<std::string>& live);

// One sharing permission of an item.
struct mbPermEntry {
  std::vector<std::string> Roles;
  std::string Kind;  // "link", the first identity facet met, or empty
  std::string LinkType;
  std::string LinkScope;
  std::string Expires;
  bool Password = false;
  std::vector<std::string> Principals;  // "Name <address>" or the name alone
  bool Inherited = false;
  bool External = false;
};
void mbWritePermEntry(JsonWriter& w, const mbPermEntry& p);
// One Graph permission object as an entry; the flags it sets join `flags`. An address is
// external when it carries "#ext#" or lies outside `domains` (mbInDomains).
mbPermEntry mbPermFromGraph(const Json& perm, const std::vector<std::string>& domains,
                            std::set<std::string>& flags);

// True when the lower-cased address ends with "@" or "." and a domain of the list (expected
// in lower case). With no domain known, no address is taken for internal, so that a tenant
// without a stored domain still shows its external shares.
bool mbInDomains(std::string_view address, const std::vector<std::string>& domains);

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
