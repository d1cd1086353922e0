#pragma once
// The drive snapshots as the service reads them: the records of drives, items, drive states
// and permissions that the workload "files" writes (files/backup.cpp), the blobs they keep
// alive; the item map, paths, a file's content, the expansion of a selection into files and
// its ZIP download; the uploader that puts files into a drive through the customer's write
// app; and the restore job "restore". The workload "files" registers the reading functions
// as its part of the service's table (live blobs, export, repository API, restore); the test
// restore and the repository API read drives as well, so the records live here, below it.
//
// Content is never held whole: a file streams chunk by chunk into the ZIP or into the
// upload session's 10 MiB parts, so the size of a restored file does not decide the memory
// a job takes.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class mbGraph;
class mbJob;
class mbRepo;
struct HttpExchange;
struct mbRegistry;
struct mbSnapshot;
class mbService;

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
// The blobs a drive snapshot needs besides its tree: every item's chunks and permission list
// (mbKindLiveFn). Throws the errors of DriveItems.
void mbDriveLive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap,
                 std::set<std::string>& live);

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

using mbItemMap = std::map<std::string, mbItem>;
// Receives bytes in order; throws to end the writing.
using mbSink = std::function<void(std::string_view)>;

// The snapshot's item list by id (a later entry with the same id wins); read and decoding
// errors are thrown.
mbItemMap DriveItems(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& snap);
// The path from the drive root, beginning with "/"; "/" for the root and an unknown id. A
// loop in the parent links ends the walk.
std::string mbItemPath(const mbItemMap& items, const std::string& id);
// Writes the file's chunks in order; returns the bytes written. The first read or write
// error is thrown.
int64_t ReadFile(mbRepo& repo, const CancelCtx& ctx, const mbItem& it, const mbSink& w);

// A file's content in pieces of a chosen size, one chunk read ahead at most.
class mbContentReader {
 public:
  mbContentReader(mbRepo& repo, const CancelCtx& ctx, const mbItem& it);
  // Up to `n` more bytes appended to `out`; fewer only at the end. Returns the bytes added.
  size_t read(std::string& out, size_t n);

 private:
  mbRepo& repo_;
  const CancelCtx& ctx_;
  const mbItem& it_;
  size_t next_ = 0;
  std::string buf_;
  size_t at_ = 0;
};

struct mbSelection {
  std::vector<const mbItem*> files;        // a file selected twice is listed twice
  std::map<std::string, std::string> rel;  // file id -> path relative to the selection
};
// Selected folders bring every file below them with paths that begin with the folder's
// name; the root brings the drive with paths from the root; unknown ids are passed over.
mbSelection mbCollect(const mbItemMap& items, const std::vector<std::string>& selected);

struct mbZipResult {
  int64_t files = 0;
  int64_t total = 0;  // sizes of every selected file
};
// The selection as a ZIP archive written to `w`. With `limit` above 0 a total past it fails
// before anything is written: "Auswahl zu groß für den Download (…, Grenze …) – …". Files
// without stored content are left out.
mbZipResult WriteZip(mbRepo& repo, const CancelCtx& ctx, const mbItemMap& items,
                     const std::vector<std::string>& selected, const mbSink& w, int64_t limit);

// Each "/"-separated segment escaped as a URL path segment.
std::string mbPathEscape(std::string_view path);
// A request with the body and the service's User-Agent, without any authorization: an
// upload session's address carries its own.
HttpExchange mbNewReq(const CancelCtx& ctx, const std::string& method, const std::string& url,
                      std::string body);

// Uploads into one drive; belongs to one task.
class mbUploader {
 public:
  mbUploader(mbGraph& g, std::string drive) : g_(g), drive_(std::move(drive)) {}
  // The id of the folder at `path` ("/"-separated, no leading or trailing "/"; empty for the
  // root), made with its missing ancestors; an existing one (409) is used.
  std::string ensureFolder(const CancelCtx& ctx, const std::string& path);

  struct Uploaded {
    std::string name;  // as the target named it
    std::string qxh;   // the quickXorHash it reported, or empty
  };
  // `size` bytes from `read` (which appends up to the bytes asked for). Up to 4 MiB in one
  // request, larger content through an upload session in parts of 10 MiB, one part in
  // memory at a time. An existing name is not replaced: the target picks another.
  Uploaded upload(const CancelCtx& ctx, const std::string& folderID, const std::string& name,
                  int64_t size, const std::function<size_t(std::string&, size_t)>& read,
                  const std::string& mod, const std::string& created);

 private:
  mbGraph& g_;
  std::string drive_;
  std::map<std::string, std::string> folders_;
};

// What a restore job is asked to do.
struct mbRestoreReq {
  std::string Snapshot;
  std::vector<std::string> Items;
  std::string Mode;  // "original" or "other"
  std::string User;
  std::string DriveID;
  std::string Folder;
  std::string Reason;
  std::string Actor;
  std::string Ticket;
};
mbRestoreReq mbReadRestoreReq(const Json& v);

// The restore job; throws on a request error before any upload and, at the end, when files
// were not restored ("%d von %d Dateien nicht zurückgesichert", the result set).
void runRestore(mbJob& job, const CancelCtx& ctx, const mbRestoreReq& req);

}  // namespace pelkar
