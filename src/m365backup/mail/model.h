#pragma once
// The mail add-on's records: the customer's mail policy, the discovered mailboxes, their
// folders and message records, the per-mailbox state kept between runs and the content list
// a "mailbox" snapshot points to; the item budget of one run; the readers of untyped
// Microsoft answers and the small address, match-list and file-name helpers every mail file
// uses.
//
// Everything here is a pure value or function, safe from any thread, except mbItemBudget,
// whose own lock makes take and empty safe from any thread.

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/backend/target.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/service/mail_policy.h"

namespace pelkar {

class CancelCtx;
class mbGraph;
class mbJob;
class mbRepo;
class mbService;
struct mbRegistry;
struct mbTenant;
class Headers;

struct mbMailbox {
  std::string ID;  // the owner's directory object id
  std::string UPN;
  std::string Mail;  // lower case
  std::string Name;
  std::string Type;       // "user", "shared" or "archive"
  std::string MailboxID;  // "mailboxId", left out when empty
};
Json mbMailboxJSON(const mbMailbox& m);
mbMailbox mbReadMailbox(const Json& v);
// The key of the mailbox's state: its id, "archiv:" + id for an archive.
std::string mbMailKey(const mbMailbox& m);

struct mbMailFolder {
  std::string ID;
  std::string Name;
  std::string Parent;
  std::string Path;
  std::string Well;   // left out when empty
  std::string Delta;  // left out when empty; never in a snapshot
  int64_t Total = 0;
};
Json mbMailFolderJSON(const mbMailFolder& f);
mbMailFolder mbReadMailFolder(const Json& v);

// One message of a mailbox; PutMail fills Chunks and Parts.
struct mbMailItem {
  std::string ID;
  std::string Folder;
  std::string Subject;
  std::string From;
  std::string To;
  std::string Date;
  int64_t Size = 0;
  bool Read = false;
  std::string Flag;
  std::vector<std::string> Cats;
  std::string MsgID;
  bool Att = false;
  bool Draft = false;
  std::string SHA;
  std::vector<std::string> Chunks;
  std::vector<mbMimePart> Parts;
  std::string Kind;  // "" for MIME, "ie" for an exported item
  bool Pending = false;
  std::string Err;
};
// Short keys; the optional ones left out when empty or false.
Json mbMailItemJSON(const mbMailItem& it);
// Keys of the wrong kind count as absent.
mbMailItem mbReadMailItem(const Json& v);

struct mbMailState {
  mbMailbox Mailbox;
  std::map<std::string, mbMailFolder> Folders;
  std::map<std::string, mbMailItem> Items;
  std::vector<std::string> Calendar;
  std::vector<std::string> Contacts;
  int64_t CalN = 0;
  int64_t ConN = 0;
};
std::string mbMailStateJSON(const mbMailState& st);
// Throws Error for a value that is no object; `hasItems` tells whether "items" was a map.
mbMailState mbReadMailState(const Json& v, bool* hasItems = nullptr);

// The content list of a "mailbox" snapshot: folders sorted by path without delta links,
// records sorted by id.
struct mbMailTree {
  mbMailbox Mailbox;
  std::vector<mbMailFolder> Folders;
  std::vector<mbMailItem> Items;
  std::vector<std::string> Calendar;
  std::vector<std::string> Contacts;
  int64_t CalN = 0;
  int64_t ConN = 0;
};
Json mbMailTreeJSON(const mbMailTree& t);
mbMailTree mbReadMailTree(const Json& v);

// The messages one run may still fetch, shared by every mailbox and download of the run.
struct mbItemBudget {
  std::mutex mu;
  int64_t left = 0;
  bool on = false;
  // True when no limit applies; else takes one unless none is left.
  bool take();
  // False when no limit applies; else whether none is left.
  bool empty();
  // The run's limit: the job option "maxItems" when it is 1 or more, else the policy's
  // `policyMax`; a limit applies when it is above 0.
  void start(mbJob& job, int64_t policyMax);
};

inline constexpr std::array<std::string_view, 8> mbWellKnown = {
    "inbox",     "sentitems", "drafts",  "deleteditems",
    "junkemail", "outbox",    "archive", "recoverableitemsdeletions"};
// Prefer: IdType="ImmutableId", so that ids stay when a message moves between folders.
const Headers& mbImmutable();

// Untyped answer values: a JSON string or "" (mbText); the default text form, "<nil>" for
// null and a missing key (mbPrint); a number truncated toward zero, else 0 (mbInt).
std::string mbText(const Json& obj, std::string_view key);
std::string mbPrint(const Json& obj, std::string_view key);
int64_t mbInt(const Json& obj, std::string_view key);
bool mbBool(const Json& obj, std::string_view key);

// True when some entry, trimmed and in lower case, is not empty and occurs in the lower-cased
// text.
bool mbListMatch(std::string_view text, const std::vector<std::string>& list);
// A recipient object as "name <address>", or the address alone when the name is empty or
// equals it without regard to case; "" for anything else.
std::string mbAddrOf(const Json& v);
// The non-empty mbAddrOf of a list's elements joined with ", ".
std::string mbAddrList(const Json& v);
// A name that any file system takes: trimmed, control characters and <>:"/\|?* as "_",
// trailing dots and blanks removed, "_" for nothing, at most 80 code points.
std::string mbFileSafe(std::string_view s);
// mbFileSafe on every element of a "/" path; "_" for an empty path.
std::string mbSafePath(std::string_view path);
// "YYYY-MM-DD HHMM Subject sha8" in the service's local time.
std::string mbMailFileName(const mbMailItem& it);

// The mail policy of a customer record, the default one when the record has none.
mbMailPolicy mbMailPolicyOf(const mbTenant* t);

// What one message delta page did to a mail state.
struct mbMailDeltaResult {
  std::vector<std::string> fetch;  // ids to download, in page order
  int64_t changed = 0;             // known messages to be downloaded again
  int64_t deleted = 0;
};
// The record rules for every element of the page's "value" in order, for the folder
// `folderID`; ids of the elements that are not removals join `seen`. Elements that are no
// objects are passed over.
void mbApplyMailDelta(mbMailState& st, const std::string& folderID, const Json& page,
                      std::set<std::string>& seen, mbMailDeltaResult& out);

// Discovery through Exchange's mailbox list or the directory's user list (discovery.cpp).
std::vector<mbMailbox> discoverMailboxes(mbJob& job, const CancelCtx& ctx, bool forArchive);
// The folder tree of a mailbox, depth first, with the well-known names marked.
std::vector<mbMailFolder> listMailFolders(mbJob& job, const CancelCtx& ctx, mbGraph& g,
                                          const std::string& mailboxID);

// The mail backup (backup.cpp, ie.cpp).
mbMailState loadMailState(mbService& svc, const std::string& customer, const mbMailbox& mb);
void saveMailState(mbService& svc, const std::string& customer, const mbMailState& st);
// The state is saved while the pack that holds a page's messages may still be on its way: a
// run that ended there leaves records whose content never reached the store. Marks those
// pending, as if their download had failed, and returns their ids.
std::vector<std::string> markUnstoredPending(mbMailState& st, mbRepo& repo);
struct mbMailCount {
  int64_t downloaded = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
};
// At most the policy's Parallel (1–4, else 4) downloads at a time; the records are touched by
// their own download only, and again by the caller once this returns.
mbMailCount mailDownload(mbJob& job, const CancelCtx& ctx, const std::string& mailboxID,
                         const std::vector<mbMailItem*>& items, mbItemBudget& budget);
// One message's content into the repository; sets the record's SHA, Size, Chunks, Parts.
int64_t mailFetch(mbJob& job, const CancelCtx& ctx, const std::string& mailboxID, mbMailItem& it);
void saveMailSnapshot(mbJob& job, const CancelCtx& ctx, const mbMailState& st, bool partial);
void backupMailbox(mbJob& job, const CancelCtx& ctx, mbItemBudget& budget, const mbMailbox& mb);
void backupMailboxIE(mbJob& job, const CancelCtx& ctx, mbItemBudget& budget, const mbMailbox& mb);
// A delta page that failed with 410, 404 or 400 while the folder followed a link of an earlier
// run: the service no longer takes that link. The folder's link is dropped, `label` (the
// mailbox and folder as the warning names them) warned that it is walked anew, `url` set to
// the folder's `initial` query and `seen` emptied; true then, and the caller walks the folder
// from its start. False for any other failure, which is the caller's to report.
bool mbDeltaRejected(mbJob& job, const std::exception& e, const std::string& label,
                     const std::string& initial, mbMailFolder& folder, std::string& url,
                     std::set<std::string>& seen);
// Adds to an integer result of the job, under its lock.
void mbMailAdd(mbJob& job, const char* key, int64_t v);
// The workload "mailbox".
void runMailbox(mbJob& job, const CancelCtx& ctx);
void mbRegisterMail(mbRegistry& r);

// Messages up to this size are held in memory and split; larger ones stream into chunks.
inline constexpr int64_t kMbMailMaxMem = int64_t(96) << 20;

}  // namespace pelkar
