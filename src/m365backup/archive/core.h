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

// ---- records ----
// Every decoder matches keys without regard to case, ignores unknown and null keys and throws
// Error for malformed JSON and values of the wrong kind; times are RFC 3339 (any offset),
// bytes standard base64.

// archiv.json, the archive's plain head in the storage; nothing in it is secret.
struct mbArcHead {
  Time Created;
  std::string Customer;
  std::string Format;
  std::string ID;
  int64_t Iter = 0;
  std::string KDF;
  std::string Note;
  std::string Salt;  // 16 bytes
  std::string SignAlg;
  std::string SignPub;       // 32 bytes
  std::string WrapMaster;    // sealed archive key
  std::string WrapRecovery;  // sealed archive key
  std::string WrapSign;      // sealed 64-byte private key
};
// Indented by two blanks, keys in the order above, no final line feed.
std::string mbArcHeadJSON(const mbArcHead& h);
mbArcHead mbParseArcHead(std::string_view json);

// "archiv/schluessel.enc".
struct mbArcKeys {
  std::string AK;    // 32 bytes
  std::string Sign;  // 64 bytes: seed, then public key
};
std::string mbArcKeysJSON(const mbArcKeys& k);
mbArcKeys mbParseArcKeys(std::string_view json);

// The lock of one object as the archive knows it: the ".sperre" record beside an object of a
// store without Object Lock.
struct mbLockInfo {
  Time Until;
  bool Hold = false;
};
// Compact: {"until":…,"hold":…}.
std::string mbLockInfoJSON(const mbLockInfo& l);
mbLockInfo mbParseLockInfo(std::string_view json);

// One legal hold; active while Released is empty.
struct mbArcHold {
  std::string ID;
  std::string Scope;               // "all", "mailbox", "range", "items"
  std::string Value;               // the mailbox of scope "mailbox"
  std::string From;                // YYYY-MM-DD, first day of scope "range"
  std::string To;                  // YYYY-MM-DD, last day
  std::vector<std::string> Items;  // SHA values of scope "items"
  std::string Reason;
  std::string Actor;
  Time Created;
  std::string Released;  // RFC 3339 time of release
  std::string RelBy;
};
void mbWriteArcHold(JsonWriter& w, const mbArcHold& h);
mbArcHold mbReadArcHold(const Json& v);

// One archived message.
struct mbArcEntry {
  int64_t No = 0;
  std::string SHA;
  std::string MsgID;
  Time Date;
  std::string From;
  std::vector<std::string> To;
  std::string Subject;
  int64_t Size = 0;
  std::vector<std::string> Mailboxes;
  std::string Folder;
  std::string Dir;     // "in", "out", "intern"
  std::string Source;  // "graph", "journal", "import"
  Time Archived;
  Time RetainUntil;
  int64_t Years = 0;
  bool Hold = false;
  bool Private = false;
  std::string PrivateNote;
  bool Late = false;
  std::vector<std::string> Atts;
  bool Journal = false;
  int64_t Stored = 0;
  std::string DEK;  // base64 of the wrapped message key; empty after crypto-deletion
  std::string Text;
  std::string Month;
  bool Deleted = false;
  std::string DeletedAt;
  std::string DeleteNote;
};
// Compact, fields in the order above with their omission rules; `meta` leaves out the
// wrapped key and the search text (the form of the ".meta" object).
void mbWriteArcEntry(JsonWriter& w, const mbArcEntry& e, bool meta = false);
std::string mbArcEntryJSON(const mbArcEntry& e, bool meta = false);
mbArcEntry mbReadArcEntry(const Json& v);
mbArcEntry mbParseArcEntry(std::string_view json);
// A month's entries as one compact JSON array (shard and index copy), and back; null reads
// as no entries.
std::string mbArcEntriesJSON(const std::vector<mbArcEntry>& entries);
std::vector<mbArcEntry> mbParseArcEntries(std::string_view json);

// "archiv/zustand.enc".
struct mbArcState {
  std::string ID;
  Time Created;
  int64_t Next = 1;
  int64_t Count = 0;
  int64_t Bytes = 0;
  int64_t Private = 0;
  int64_t Deleted = 0;
  std::vector<std::string> Months;
  std::vector<std::string> Pending;
  std::vector<int64_t> PendingNo;
  int64_t SealSeq = 0;
  std::string SealHash;
  Time SealTime;
  std::vector<mbArcHold> Holds;
  int64_t JournalIn = 0;
  int64_t JournalOK = 0;
  int64_t JournalErr = 0;
  Time JournalAt;
  int64_t Excluded = 0;
  int64_t Dups = 0;
  std::map<std::string, std::string> ShaIdx;  // SHA -> month
  // Object keys of deleted messages that the storage still refused to remove (its lock had
  // not run out); tried again until they are gone. Written only when not empty.
  std::vector<std::string> Leftover;
};
std::string mbArcStateJSON(const mbArcState& s);
mbArcState mbParseArcState(std::string_view json);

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

// 31 December, 23:59:59 UTC, of the year of `date` (in UTC) plus `years`.
Time mbArcUntil(const Time& date, int64_t years);
// "YYYY-MM" of the time in UTC.
std::string mbArcMonth(const Time& t);
// "YYYYMMDDTHHMMSS.nnnnnnnnn" of the time in UTC: fixed width, so key order is time order.
std::string mbArcStamp(const Time& t);
// The test setting "M365B_TEST_ARCHIV_SPERRTAGE", read only while "M365B_ALLOW_SIM" is "1":
// a whole number of days >= 0, else 0.
int64_t mbArcTestLockDays();
// The test days that apply to a store: mbArcTestLockDays for a local store or an S3 endpoint
// on this machine; 0 for any other target, and the first such refusal of the process logs
// that the setting was ignored (it would shorten locks that cannot be undone).
int64_t mbArcTestDaysFor(const mbStorageCfg& cfg);
// The UTC day of `t` as "DD.MM.YYYY", as the archive's messages and files name days.
std::string mbArcDayDE(const Time& t);
// The shortest lock an archive object gets on a store with Object Lock, counted from its
// write: the store takes no retention end in the past, and one day keeps clear of any clock
// difference between the service and the store.
inline constexpr std::chrono::hours kMbArcMinLock{24};
// The lock end actually written: now + testDays × 24 h when testDays > 0, else `until`.
Time mbArcEffectiveUntil(const Time& until, const Time& now, int64_t testDays);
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
