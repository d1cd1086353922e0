#pragma once
// An open backup repository: the objects of one customer under one key prefix of a store,
// reached through the data key that "repo.json" wraps (repository/keys.h), and its content store.
//
// Every piece of data is a blob named by the keyed hash of its content (so equal content is
// stored once), compressed, sealed with its id as AAD and appended to an open pack. A pack is
// written as one object once it holds 16 MiB, or at Flush; an index file names the blobs of
// the packs written since the previous one; a snapshot names the root blobs of one run and is
// written only after a successful flush, so that everything it names is in the store.
//
// Creating and opening run on the caller's thread and touch no shared state. The working
// keys live only in memory and are wiped when the repository is dropped.
//
// Threads: many threads of one job put and read blobs at once. `mu` guards the index, the
// open pack, the packs on their way to the store, the written-but-unindexed packs and the
// counters; compression and sealing run outside it. Range reads of GetBlob run outside it.
//
// Pack writes run beside the putters: the put that fills the open pack to 16 MiB closes it
// (its table behind it) and hands it to the repository's own pack writers, which hash it,
// store it and then enter it in the index; each repository has writers of its own, so a slow
// target holds up only its own backup. At most kMbPacksInFlight closed packs of one
// repository are held, being written or failed, and a put that would close one more waits
// for the oldest; a Flush adds the open one. After a failed write no further pack is closed
// until a write succeeds again. A blob of a pack on its way is read from its memory. A pack
// write error is thrown (as mbRepoWriteError) by the first put that finds the pack failed (a
// put's own blob is stored all the same once it is in the open pack), which hands the pack
// to the writers again; a put that needs room while a held pack failed throws at once
// instead of waiting. Flush tries every failed pack once more, waits for every pack on its
// way and fails while one of them cannot be written, writing no index: an index file names
// only packs that are in the store, so a crash at any moment leaves at most packs that no
// index names, which a later backup stores anew.
//
// Every wait of a put, a read or a flush (for room, for the pack writers, for a chunk in the
// workers) ends with the context's reason ("Vorgang abgebrochen", "Zeitlimit überschritten")
// once the context is cancelled or its deadline passed; nothing is lost by it.
//
// Content chunks (mbPutChunked) are compressed and sealed by a bounded pool of workers shared
// by the process, so one caller's backup keeps every core busy. Their ids are known at once;
// the chunks are appended to the open pack strictly in the order they were put, as a single
// thread putting them one by one would, by whichever put or Flush next gets to them. A pack
// write error therefore comes from that later call; the blob stays in the open pack as with
// any failed pack write. `qmu` guards the queue of these jobs and is taken after `mu`, never
// before it.
//
// The snapshot records are in repository/snapshot.h; repository/repo_parts.h names the files
// that hold the repository's parts.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/buffer.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/snapshot.h"

namespace pelkar {

inline constexpr std::string_view kMbRepoNote =
    "TOLVI Pelkar-Sicherung – Format siehe README TOLVI-M365Backup (Abschnitt Repository-Format)";

class mbReader;
struct mbMimePart;

inline constexpr size_t kMbPackSize = size_t(16) << 20;
// Closed packs of one repository held at once (being written, or failed and kept to be
// written again); also the number of its pack writers.
inline constexpr size_t kMbPacksInFlight = 2;

// The store did not take a pack, an index file or a snapshot: "Schreiben ins Sicherungsziel
// fehlgeschlagen: " and the store's error. A backup cannot go on against such a target, so
// workloads end their job with it instead of passing on to the next item.
class mbRepoWriteError : public Error {
 public:
  explicit mbRepoWriteError(const Error& cause);
};

// One blob's place in a pack: the stored (sealed) blob lies at [Off, Off+Len) of the pack
// object. JSON keys "id", "o", "l" in this order.
struct mbPackEnt {
  std::string ID;
  int64_t Off = 0;
  int64_t Len = 0;
};

// Where a blob of a written pack lies.
struct mbLoc {
  std::string Pack;
  int64_t Off = 0;
  int64_t Len = 0;
};

// Counters of one open repository; the job runner copies them into its result.
struct mbRepoStats {
  int64_t NewBlobs = 0;
  int64_t NewBytes = 0;  // stored bytes of new blobs
  int64_t DedupBlobs = 0;
  int64_t RawBytes = 0;  // plain bytes of every put
  int64_t NewRaw = 0;    // plain bytes of new blobs
  int64_t Packs = 0;
  int64_t CompNanos = 0;
};
// {"newBlobs":…,"newBytes":…,"dedupBlobs":…,"rawBytes":…,"newRaw":…,"packs":…,"compNanos":…}
std::string mbRepoStatsJSON(const mbRepoStats& s);

struct mbVerifyResult {
  int64_t packs = 0;
  int64_t blobs = 0;
  std::vector<std::string> problems;  // German texts in the order found
  // Whether the store listed its packs; then every pack read or tried, by name: its size, or
  // -1 when it could not be read.
  bool listed = false;
  std::map<std::string, int64_t> sizes;
};

class mbRepo {
 public:
  mbRepo();
  ~mbRepo();
  mbRepo(const mbRepo&) = delete;
  mbRepo& operator=(const mbRepo&) = delete;

  std::shared_ptr<mbStore> st;
  std::string prefix;  // the customer's key prefix, ending in "/"
  mbRepoHead head;
  std::string encKey;         // seals every encrypted object
  std::string idKey;          // names blobs
  std::string comp = "best";  // compression level name (repository/compress.h)

  // The id of `data` (64 hex). Equal content is stored once: a put of known content only
  // counts DedupBlobs. When this put fills the open pack to 16 MiB the pack is handed to the
  // pack writers. The write error of an earlier pack is thrown after the blob is stored; the
  // pack's blobs stay readable and it is written again (a repeated put returns the id).
  std::string PutBlobHint(const CancelCtx& ctx, std::string_view data, bool incompressible);
  // The id is in a written pack or the open one, or is on its way into it.
  bool Has(const std::string& id);
  // The plain content; "Blob %s fehlt im Index" for an unknown id, the decode errors of the
  // stored form, and the store's read error.
  std::string GetBlob(const CancelCtx& ctx, const std::string& id);
  // Writes the open pack, waits for every pack on its way (writing failed ones again) and
  // writes an index file of the packs written since the last one. On error the state is kept
  // and the next Flush retries; an empty flush writes nothing.
  void Flush(const CancelCtx& ctx);
  // Flushes, gives the snapshot a 16-hex id when it has none, sets Key and writes it.
  void SaveSnapshot(const CancelCtx& ctx, mbSnapshot& snap);
  // A read error other than not-found fails the listing.
  mbSnapshotList Snapshots(const CancelCtx& ctx);
  // Reads packs (a sample when 1 <= percent <= 99) and decodes every blob of their tables,
  // up to four packs at once. Problems are listed, never thrown, in the order of the packs'
  // keys; a cancelled context ends the walk early.
  mbVerifyResult VerifyPacks(const CancelCtx& ctx, int samplePercent);
  // Under `mu`: every pack the index names (`all`) and those of them holding at least one
  // blob of `live` (`holding`).
  void packSets(const std::set<std::string>& live, std::set<std::string>& all,
                std::set<std::string>& holding);
  // Replaces the index files by one full index of the packs in `keep`: under `mu` the index
  // drops the entries of every other pack; then the index files present are listed, the full
  // index is stored as "index/<UTC stamp>-voll-<8 hex>" and only then are the listed files
  // deleted. A listing or store error is thrown and leaves the old files in place. Returns
  // how many old files could not be deleted: while one is left, it still names the packs
  // outside `keep`, so those must not be deleted yet.
  size_t writeFullIndex(const CancelCtx& ctx, const std::set<std::string>& keep);
  // Reads every index file; a later file wins for the same id. Called by mbRepoOpen.
  void loadIndex(const CancelCtx& ctx);
  // The repair of an index that lost entries: reads each named pack, and where its name
  // matches its content and its table and every blob decode, stores one new index file with
  // their tables and takes them into the index. Packs that are not so go to `unreadable`;
  // a store error on writing the index file is thrown. Returns the count of blobs indexed.
  int64_t reindexPacks(const CancelCtx& ctx, const std::vector<std::string>& packs,
                       std::vector<std::string>& unreadable);

  // Content cut with the content parameters (repository/chunker.h), every chunk stored with the
  // hint that the first chunk looks compressed already; the ids in order, none for no data. The
  // chunks go through the worker pool: they may still be on their way into the open pack when
  // this returns (Has is true, GetBlob waits for them). The first error is thrown, a read
  // error of the source or a pack write error of earlier puts; chunks put before it stay
  // stored.
  std::vector<std::string> mbPutChunked(const CancelCtx& ctx, mbReader& r);
  std::vector<std::string> mbPutChunked(const CancelCtx& ctx, std::string_view data);
  // One content chunk cut by the caller (a download's mbChunkPush), put as mbPutChunked puts
  // its chunks: through the worker pool, in order with every other put, its id at once.
  std::string PutChunk(const CancelCtx& ctx, std::string_view chunk, bool hint);
  // A JSON document as chunks of the JSON parameters: the value in base's form (sorted keys),
  // so that equal values give equal chunks; PutJSONText for a record the caller wrote itself.
  std::vector<std::string> PutJSON(const CancelCtx& ctx, const nlohmann::json& value);
  std::vector<std::string> PutJSONText(const CancelCtx& ctx, std::string_view json);
  // The document of the listed chunks; the first read error or the decoding error is thrown.
  void GetJSON(const CancelCtx& ctx, const std::vector<std::string>& ids, nlohmann::json& dest);
  std::string GetJSONText(const CancelCtx& ctx, const std::vector<std::string>& ids);

  // Stores a raw message, split into skeleton and decoded base64 parts where the rebuild is
  // exact (repository/mime_split.h), else whole; sets the message's chunk ids and its parts.
  // The first storing error is thrown and leaves both as they were.
  void PutMail(const CancelCtx& ctx, std::string_view raw, std::vector<std::string>& chunks,
               std::vector<mbMimePart>& parts);

  // Counts the chunks still on their way as stored once they are sealed.
  mbRepoStats stats();
  // The most bytes that the open pack and the closed packs not yet in the index held at once
  // since the repository was opened: what a job against a slow or refusing target keeps in
  // memory beyond its chunks in the workers.
  size_t peakPackBytes();
  // A copy of the index of the written packs (the open pack is not in it), taken under `mu`
  // only for the copy, so that a job may go on writing meanwhile.
  std::vector<std::pair<std::string, mbLoc>> indexEntries();
  std::string blobID(std::string_view data) const;
  // Stored bytes of `id` to its plain content, checking the content against the id.
  std::string decodeBlob(const std::string& id, std::string_view stored) const;
  // The checks of VerifyPacks after the name matched: the table and every blob it lists.
  void verifyPackContent(const std::string& name, std::string_view content,
                         mbVerifyResult& out) const;

 private:
  struct PutJob;
  struct Pack;
  struct Writers;
  // Appends a sealed blob to the open pack unless it is there already, waiting first for
  // room; `mu` is held by `lock`. Throws (with nothing appended) what roomLocked throws.
  void appendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx, const std::string& id,
                    size_t rawSize, std::string_view stored, int64_t nanos, bool patient = false);
  // After an append: closes the open pack when it is full (waiting for room) and, unless
  // `patient`, throws the error of a failed pack, handing it to the writers again.
  void afterAppendLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx,
                         bool patient = false);
  // Closes a full open pack, waiting first while kMbPacksInFlight are held; throws the error
  // of a failed one (handing it on again) instead of waiting for it, and the context's
  // reason when it ends the wait. `patient` (a flush) waits for the failed packs' next
  // attempt instead and throws only when that fails too.
  void roomLocked(std::unique_lock<std::mutex>& lock, const CancelCtx& ctx, bool patient = false);
  // Puts the table behind the open pack's blobs and hands it to the pack writers.
  void closePackLocked(const CancelCtx& ctx);
  void postWrite(Pack* p, const CancelCtx& ctx);
  // Hands every failed pack to the writers again; returns the first of their errors.
  std::exception_ptr retryFailedLocked(const CancelCtx& ctx);
  // Hands one chunk to the worker pool (or counts it as a duplicate); the caller holds no lock.
  void putAsync(const CancelCtx& ctx, const std::string& id, std::string_view data, bool hint);
  // Appends the finished jobs at the head of the queue in order, waiting for the head while
  // more than `keep` jobs are queued, and closes the pack each one fills.
  void settle(const CancelCtx& ctx, size_t keep, bool patient = false);

  std::mutex mu;
  std::condition_variable_any pcv;  // a pack write ended
  std::unordered_map<std::string, mbLoc> idx;
  std::unique_ptr<Pack> open_;
  std::list<std::unique_ptr<Pack>> flying_;  // closed and not yet in the index, oldest first
  size_t writing_ = 0;                       // packs of flying_ with the writers
  size_t held_ = 0, peakHeld_ = 0;           // bytes of open_ and flying_, and their most
  bool refusing_ = false;                    // the last pack write failed
  std::map<std::string, std::vector<mbPackEnt>> newIdx;
  // id -> its pack (the open one or one of flying_) and its record there
  std::unordered_map<std::string, std::pair<Pack*, size_t>> pending;
  std::unordered_map<std::string, int> queued;  // ids of the jobs in `jobs`
  mbRepoStats stats_;

  std::mutex qmu;
  std::condition_variable_any qcv;  // a job finished, or the head was appended
  std::deque<std::shared_ptr<PutJob>> jobs;
  size_t running = 0;      // jobs handed to the pool and not finished
  bool appending = false;  // a thread is appending the head job

  std::unique_ptr<Writers> writers_;  // started with the first pack, under `mu`
};

struct mbRepoInitResult {
  std::unique_ptr<mbRepo> repo;
  std::string recoveryCode;  // exists nowhere else: the caller shows it once
};

// Creates the repository under `prefix`: fails with "Repository existiert bereits" (writing
// nothing) when a non-empty head is there, returns any other read error unchanged, and
// writes the head as the only and last object, so that a failure leaves nothing behind and
// hands out no code.
mbRepoInitResult mbRepoInit(const CancelCtx& ctx, std::shared_ptr<mbStore> st, std::string prefix,
                            const std::string& customer, std::string_view customerKey);

// Opens the repository under `prefix` with the customer key, or without one with the
// recovery code, and loads its index. Read and decoding errors of the head come unchanged
// (mbNotFoundError for a missing head); then "unbekanntes Repository-Format %q",
// "Hauptschlüssel passt nicht zu diesem Repository" or "Wiederherstellungsschlüssel falsch";
// then the errors of loadIndex.
std::unique_ptr<mbRepo> mbRepoOpen(const CancelCtx& ctx, std::shared_ptr<mbStore> st,
                                   std::string prefix, std::optional<std::string_view> customerKey,
                                   std::string_view recoveryCode);

// The open repository of a data key: derives the working keys (the index is not loaded).
std::unique_ptr<mbRepo> mbNewRepo(std::shared_ptr<mbStore> st, std::string prefix,
                                  std::string_view dataKey, mbRepoHead head);

}  // namespace pelkar
