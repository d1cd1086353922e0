#pragma once
// The customer's tamper-evident mail archive ("GoBD-Archiv"): its head in the storage
// (archiv.json), the key hierarchy, the month index kept as local shards and as sealed copies
// in the storage, one write-once object per message part with its retention lock and legal
// hold, and the one entrance of a message (ingest).
//
// Key hierarchy: the archive key (32 random bytes) is wrapped under HMAC(master key,
// "lokal|archiv|" + customer id) and under the recovery key of a code shown once; it wraps
// the signing key and every message key and seals the month index copies. Each message has
// a key of its own. The associated data of every sealed value names its purpose (the
// kMbArcAad* texts and "dek|", "eml2|", "meta|", "journal2|", "index|" + SHA or month); they
// are part of the stored format and never change.
//
// Locks: every change of a customer's archive is made while that customer's archive lock
// (mbArcLock) is held. The archive lock is taken first and the service's `mu` second, never
// the other way round; mbService::audit takes `mu` itself, so it may be called with the
// archive lock held but never with `mu` held. An mbArc belongs to one task and has no lock
// of its own.
//
// Where the parts live: the records and their JSON in records.h, the dates in dates.h;
// opening, shards and saving in open.cpp, creation and take-over in create.cpp, the objects
// in objects.cpp, ingest in ingest.cpp, seals in seal.cpp, search, export, deletion and
// verification in files of those names.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "m365backup/archive/dates.h"
#include "m365backup/archive/records.h"
#include "m365backup/backend/store.h"

namespace pelkar {

class CancelCtx;
class mbJob;
class mbS3Store;
class mbService;
struct mbArcExported;
struct mbArcFilter;
struct mbArcFound;
struct mbArcLockEntry;
struct mbMailPolicy;
struct mbRegistry;
struct mbStatsRecord;
struct mbTenant;

inline constexpr std::string_view kMbArcFormat = "tolvi-mail-archiv/1";
inline constexpr std::string_view kMbArcNote =
    "TOLVI E-Mail-Archiv (GoBD) – Format siehe README TOLVI-M365MailArchive. Nachrichten: "
    "AES-256-GCM je Nachricht, Index je Monat mit Archivschlüssel.";
inline constexpr std::string_view kMbArcKDF = "pbkdf2-sha256";
inline constexpr std::string_view kMbArcSignAlg = "Ed25519";
inline constexpr std::string_view kMbArcWrapLabel = "lokal|archiv|";
inline constexpr std::string_view kMbArcAadMaster = "archiv-key|master";
inline constexpr std::string_view kMbArcAadRecovery = "archiv-key|recovery";
inline constexpr std::string_view kMbArcAadSign = "archiv-sign";
inline constexpr int64_t kMbArcHeadYears = 30;
inline constexpr std::string_view kMbArcForeign =
    "im Speicher liegt bereits ein Archiv, das nicht zu diesem Dienst gehört – mit "
    "Wiederherstellungsschlüssel übernehmen";
// The local files, relative to the customer's state folder.
inline constexpr std::string_view kMbArcKeysFile = "archiv/schluessel.enc";
inline constexpr std::string_view kMbArcStateFile = "archiv/zustand.enc";
// The recovery code of a creation that has not finished, with its archive id.
inline constexpr std::string_view kMbArcNewFile = "archiv/neu.enc";

// What a caller knows of a message besides its bytes.
struct mbArcSource {
  std::string Mailbox;
  std::string Folder;  // "/"-separated
  std::string Source;  // "graph", "journal", "import"
  Time Received;
  std::string Journal;  // the journal report that came with the message, or empty
  std::vector<std::string> EnvRcpts;
};

// The outcome of ingest: "added" with the new entry, "dup" with the existing one,
// "excluded" without one.
struct mbArcIngest {
  std::string result;
  std::optional<mbArcEntry> entry;
};

// ---- the job "archive" (jobs.cpp) ----

// What the job remembers of one mailbox ("archiv/postfaecher/<mbSafeName(id)>.enc"):
// per folder the delta link of its last complete enumeration (empty: from the start), and
// every message id that ingest took, so that none is fetched twice. Done is never pruned.
struct mbArcMbxState {
  std::map<std::string, std::string> Folders;  // "folders"
  std::map<std::string, bool> Done;            // "done"
};
std::string mbArcMbxStateJSON(const mbArcMbxState& s);
// A value without a folder map reads as empty; throws Error for malformed JSON.
mbArcMbxState mbParseArcMbxState(std::string_view json);
// The well-known folders the job never reads.
inline constexpr std::array<std::string_view, 3> mbArcSkipFolders = {"drafts", "junkemail",
                                                                     "outbox"};
// The largest message the job archives; a longer body is never cut and archived as if whole.
inline constexpr int64_t kMbArcMaxMessage = int64_t(200) << 20;
// The workload "archive". Holds the customer's archive lock only around each batch of
// ingests with its save and around the final seal.
void runArchive(mbJob& job, const CancelCtx& ctx);

// ---- helpers ----

// Per month, the key of the newest index copy below prefix + "index/".
std::map<std::string, std::string> mbArcIndexKeys(const CancelCtx& ctx, mbStore& st,
                                                  const std::string& prefix);
// A message part in its sealed, compressed form under `dek` with "<kind>2|<sha>".
std::string mbArcSealObj(std::string_view dek, std::string_view data, std::string_view kind,
                         std::string_view sha, std::string_view level);
// The plaintext of a sealed part in either form; Error "Entschlüsselung fehlgeschlagen".
std::string mbArcOpenObj(std::string_view dek, std::string_view sealed, std::string_view kind,
                         std::string_view sha);
// True when a segment of the "/"-separated path equals a listed name (both without regard
// to case, names trimmed, empty names never match).
bool mbFolderMatch(std::string_view folder, const std::vector<std::string>& names);
// Whether the hold applies to the entry, by its scope; released holds are the caller's to
// skip.
bool mbHoldCovers(const mbArcEntry& e, const mbArcHold& h);

// The mutex and generation of the customer's archive, made on first use and kept for the
// service's life. The generation rises with every successful state write.
mbArcLockEntry& mbArcLock(mbService& svc, const std::string& customer);

// What deleteEntries did. `error` is the failure of the final save; the deletions counted
// before it stand (their keys are gone) even then.
struct mbArcDeletion {
  int64_t deleted = 0;
  int64_t locked = 0;  // deleted messages whose ".eml" the storage kept for now
  std::vector<std::string> refused;
  std::string error;
};

// ---- an opened archive ----

class mbArc {
 public:
  mbService* svc = nullptr;
  std::string cid;
  std::shared_ptr<mbStore> st;  // area "archiv"; object bytes pass through it
  // The same store when it is S3: locks, holds and deletions go to its Object Lock calls.
  std::shared_ptr<mbS3Store> s3;
  mbStorageCfg cfg;
  std::string prefix;  // safe customer id + "/"
  std::string ak;
  std::string sign;
  std::string pub;
  mbArcState state;
  std::map<std::string, std::vector<mbArcEntry>> shards;
  std::set<std::string> dirty;
  // SHAs added since the last save: their pending message keys go once the index holds them.
  std::set<std::string> fresh;
  int64_t years = 10;
  std::string comp = "best";
  int64_t testDays = 0;
  // The lock generation seen at opening (mbArcLock).
  int64_t gen = 0;
  // Runs before every object write; a test makes writes fail here.
  std::function<void(const std::string& key)> beforePut;

  // "mail/YYYY/MM/<sha>" + ext below the prefix, year and month from the entry's UTC date.
  std::string objKey(const mbArcEntry& e, std::string_view ext) const;
  // Writes one object with its lock end (after the test setting) and hold: Object Lock on
  // S3, a ".sperre" record beside it elsewhere.
  void put(const CancelCtx& ctx, const std::string& key, std::string_view data, bool hold,
           const Time& until);
  void putSidecar(const CancelCtx& ctx, const std::string& key, std::string_view record);
  // Zero values on S3 and where no record can be read.
  mbLockInfo lockInfo(const CancelCtx& ctx, const std::string& key);
  void setHold(const CancelCtx& ctx, const std::string& key, bool on);
  // Moves the lock end later, never earlier.
  void extend(const CancelCtx& ctx, const std::string& key, const Time& until);
  // "Löschsperre (Legal Hold) aktiv", "gesperrt bis DD.MM.YYYY", "Sperrstatus nicht lesbar: …".
  void del(const CancelCtx& ctx, const std::string& key);
  // The month's entries, read on first use; later changes go into the same list.
  std::vector<mbArcEntry>& shard(const std::string& month);
  // The entry of that SHA (deleted ones included), or null. Valid until the shard grows.
  mbArcEntry* find(const std::string& sha);
  // Writes every changed month (local shard, index copy, older copies removed) and the state.
  void save(const CancelCtx& ctx);
  // The message key; "Schlüssel der Nachricht vernichtet (Kryptolöschung)" when it is gone.
  std::string dekOf(const mbArcEntry& e) const;
  // The verified raw message.
  std::string raw(const CancelCtx& ctx, const mbArcEntry& e);
  // The one entrance of a message; `t` is the tenant the archive was opened for.
  mbArcIngest ingest(const CancelCtx& ctx, const mbTenant& t, std::string_view rawMsg,
                     const mbArcSource& src);
  // Crypto-deletion: destroys the message keys of the listed messages (with `expired` and an
  // empty list: of every message whose retention has ended) and empties what the entry tells
  // of the message; refuses every message under hold and, unless `allowPrivate` and the
  // message is private, every one whose retention has not ended. Objects the storage refuses
  // to remove go to the state's leftover list. Saves the archive; the caller holds the lock.
  mbArcDeletion deleteEntries(const CancelCtx& ctx, const std::vector<std::string>& shas,
                              bool expired, bool allowPrivate, const std::string& note);
  // Tries again to remove the leftover objects, keeps those the storage still refuses and
  // returns how many went. Changes the state only in memory: the caller saves it.
  int64_t removeLeftover(const CancelCtx& ctx);
  // Whether another writer saved the archive since it was opened.
  bool changedSinceOpen() const;
  // Writes the next seal of what is pending. With nothing pending it writes an empty seal
  // when `evenEmpty`, else nothing at all, not even the state. The caller holds the archive
  // lock.
  void seal(const CancelCtx& ctx, bool evenEmpty);
  // Takes the seals of the next numbers that already lie in the storage as written.
  void adoptStoredSeals(const CancelCtx& ctx);
  // Writes the state alone and takes the moved generation as seen.
  void writeState();
  // Proves the seal chain, its agreement with the state, that every entry is sealed or
  // pending, and the content of a sample (`sample` < 1: 5000). Changes nothing and takes no
  // lock; with a job it reports phase and progress. The result map of the job
  // "archiveverify".
  Json verify(const CancelCtx& ctx, int64_t sample, mbJob* job);
  // The source of the sample's random bytes; a test fixes it.
  RandomFill randomFill = secureRandomFill;
  // Runs before a month's local index is read; a test counts the months a search opens.
  std::function<void(const std::string& month)> beforeShardRead;

  // Every entry the filter selects, newest message date first (stable among equal dates).
  // Months outside the date bounds are passed over before their index is read. Reads only
  // `state.Months` and the shards, and the service's clock when there is a service.
  mbArcFound search(const mbArcFilter& f);
  // Writes the auditor's ZIP package of `entries` (in their order) to `sink`: the message
  // files, "index.csv", "hashes.sha256", the seal folder and "LIESMICH.txt". Deleted
  // entries are left out; with `auditor` a private entry gets only its reduced index line.
  // `maxBytes` > 0 bounds the sum of the message sizes. Needs `st`, `prefix` and `ak` (for
  // `raw`), `cid` and `state.ID`; works without service, signing key or local state (the
  // emergency export's mbArc), and the clock is then the system's.
  mbArcExported exportPackage(const CancelCtx& ctx, const std::vector<mbArcEntry>& entries,
                              bool auditor, int64_t maxBytes,
                              const std::function<void(std::string_view)>& sink);
};

// The archive of `cid` over the store of `cfg` with nothing read yet (no keys, no state): for
// writing objects before the archive can be opened.
std::unique_ptr<mbArc> mbArcBare(mbService& svc, const std::string& cid, const mbStorageCfg& cfg);
// Writes the state file and moves the lock generation on. The caller holds the archive lock.
void mbArcWriteState(mbService& svc, const std::string& cid, const mbArcState& st);

// The workload "archiveverify": verify with the option "sample", the result copied into the
// job's, "%d Abweichungen" when anything was found.
void runArchiveVerify(mbJob& job, const CancelCtx& ctx);

// ---- statistics (stats.cpp) ----

// The archive's line "archive" of the storage statistics: its messages that are not deleted,
// their sizes and what they occupy.
void mbArcStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t, mbStatsRecord& rec);
// The archive's part of the deep report: every message decrypted, the methods compared and
// the attachments that deduplication would save.
void mbDeepArchive(const CancelCtx& ctx, mbService& svc, const mbTenant& t);

// The archive's registration with the service's tables, last in mbDefaultRegistrations.
void mbRegisterArchive(mbRegistry& r);

}  // namespace pelkar
