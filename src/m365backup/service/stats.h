#pragma once
// The storage statistics of a customer: per workload how much data is protected (its newest
// version per unit) and what it occupies in the store after deduplication, compression and
// encryption, kept as "speicherstatistik.enc" in the customer folder; the report
// "m365-backup statistik" that prints them and, with "--tief", decrypts every blob and
// archived message to measure what other compression methods would have stored.
//
// Threads: storageStats holds the repository's lock only while it copies the index, so a
// running job may keep writing; refreshStats runs on the job's runner after the work;
// statsIfMissing (process.h) starts at most one background computation per customer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "m365backup/service/registry.h"

namespace pelkar {

class mbJob;
class mbRepo;
class mbService;
struct mbSnapshot;
struct mbTenant;

inline constexpr std::string_view kMbStatsFile = "speicherstatistik.enc";
// A computation at most this old is taken as fresh by refreshStats without force.
inline constexpr int64_t kMbStatsFreshSeconds = 21600;

// The figures of one workload. JSON keys "original", "stored", "items", "units",
// "snapshots", "savedPct" in this order, all always present.
struct mbWStat {
  int64_t Original = 0;  // bytes of the newest version per unit
  int64_t Stored = 0;    // bytes in the store, every blob once
  int64_t Items = 0;
  int64_t Units = 0;
  int64_t Snapshots = 0;
  double SavedPct = 0;
};

// The statistics record; its JSON has the keys in ascending order: "compression",
// "repoBlobBytes", "time", "workloads".
struct mbStatsRecord {
  std::string Time;  // RFC 3339 in UTC, as written; a reader checks it
  std::map<std::string, mbWStat> Workloads;
  int64_t RepoBlobBytes = 0;
  std::string Compression;
};
std::string mbStatsJSON(const mbStatsRecord& r);
// Keys matched without regard to case, unknown and null ones ignored. Throws Error
// "Speicherstatistik: …" for malformed JSON or a value of the wrong kind.
mbStatsRecord mbParseStats(std::string_view json);

// The percentage saved with one decimal, truncated toward zero (never -0): of a savings
// ratio, and of stored against original bytes (0 when original is 0 or less). It falls as
// history grows, since stored covers every kept version, and can be negative.
double mbSavedRatioPct(double ratio);
double mbSavedPct(int64_t stored, int64_t original);

// The blobs a snapshot needs: its tree and what the live function of its kind's workload adds
// (only the tree for a kind no workload writes). Read and decoding errors are thrown.
mbBlobSet snapBlobs(const mbRegistry& reg, mbRepo& repo, const CancelCtx& ctx,
                    const mbSnapshot& snap);
// The blob of every object of every area of a configuration snapshot, in order (an object
// record of null gives an empty id). Throws "Konfigurationsstand: …" for a tree of another
// shape, and the read and decoding errors of the tree.
std::vector<std::string> mbConfigBlobs(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& s);
// A counter of the snapshot's statistics ("bytes", "files", "items"), 0 when it has none.
int64_t mbSnapshotCounter(const mbSnapshot& s, const std::string& key);

// The record of the customer now, from the repository (none: only the archive) and the mail
// archive. A snapshot whose blobs cannot be determined fails with "Stand %s: %w"; unreadable
// configuration blobs and an archive that does not open only lower the figures.
mbStatsRecord storageStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t, mbRepo* repo);
// Recomputes and stores the job customer's record with the job's repository; without force
// only when the stored one is missing, unreadable or older than 6 hours. Reports nothing:
// a failure is logged ("Speicherstatistik %s: %v") and the previous file stays.
void refreshStats(mbJob& job, const CancelCtx& ctx, bool force);
// Computes, stores (a write error is ignored) and returns the record, for the API.
mbStatsRecord mbComputeStats(mbService& svc, const CancelCtx& ctx, const mbTenant& t);

// The customers whose background computation runs, process-wide.
class mbBusySet {
 public:
  // False when the id was in the set already.
  bool add(const std::string& id);
  void remove(const std::string& id);
  bool has(const std::string& id);

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};
mbBusySet& mbStatsBusy();

// ---- the deep analysis ----

struct mbAlgoStat {
  int64_t Bytes = 0;  // what the method would have stored, nonce and tag included
  int64_t Nanos = 0;
};
struct mbDeepStat {
  int64_t Blobs = 0;
  int64_t Raw = 0;                // plaintext bytes
  int64_t Stored = 0;             // stored bytes
  std::map<int, int64_t> ByType;  // payload type byte -> plaintext bytes
  std::map<std::string, mbAlgoStat> Algo;
  int64_t Incompressible = 0;
};
// Runs the eight methods on one plaintext, adding to each method's figures.
void mbDeepAlgos(mbDeepStat& d, std::string_view plain);
// The group's line and its method lines sorted by name; nothing for no record or no blobs.
std::string mbPrintDeep(std::string_view name, const mbDeepStat* d);
// The deep analysis of a repository (nothing without one), printed to standard output, with
// the deep parts of the workloads for the newest snapshots of their kinds. Unreadable
// pieces are skipped. The report adds the registry's deepHooks (the mail archive's) after it.
void mbDeepRepo(const CancelCtx& ctx, mbService& svc, const mbTenant& t, mbRepo* repo);
// Set by the report's "--ohne-dateien": leaves out the method comparison for the blobs of
// the bulky workloads (mbWorkloadKind::bulkyDeep: the files).
extern std::atomic<bool> mbDeepSkipFiles;
// Whether the deep report compares the methods on the blobs of `group` (a workload's job
// kind, or "frei" for blobs that no snapshot needs).
bool mbDeepCompares(const mbRegistry& reg, const std::string& group);

// Nonce and tag of a sealed blob or message part.
inline constexpr int64_t kStatsSealOverhead = 28;
// A line of the report on standard output, flushed at once.
void statsOut(const std::string& text);
// A duration as the report prints it.
std::string statsMillis(std::chrono::steady_clock::duration d);

// The report: the words after "statistik". Returns the exit code: 0, 1 through the fatal
// log path (no master key file, no service), 2 for a usage error.
int mbStatsCLI(const std::vector<std::string>& args);

}  // namespace pelkar
