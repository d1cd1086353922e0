#pragma once
// One job of the backup service: all work on a customer's data runs as one, at most one per
// customer at a time (mbService::startJob), so the workloads reach the customer's repository
// and state files without further locking.
//
// Threads: the workload runs on the job's own runner thread; the API and the command line read
// the job at the same time through snapshot(). `mu` guards every field but Items and Bytes,
// which only change by atomic additions; workloads change Result under `mu`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class mbGraph;
class mbRepo;
class mbService;
class mbStore;
struct mbTenant;

class mbJob {
 public:
  mbJob();
  ~mbJob();
  mbJob(const mbJob&) = delete;
  mbJob& operator=(const mbJob&) = delete;

  std::string ID;  // UTC start "YYYYMMDD-HHMMSS-" and 6 random hex digits
  std::string Kind;
  std::string Customer;
  Time Started;
  Time Finished;                   // the zero time while the job runs
  std::string Status = "running";  // running, ok, warning, partial, failed, cancelled
  std::string Phase;
  std::string Step;
  int64_t Done = 0;
  int64_t Total = 0;
  std::atomic<int64_t> Items{0};
  std::atomic<int64_t> Bytes{0};
  std::vector<std::string> Warnings;
  std::string Error;  // of a failed or cancelled job
  Json Result = Json::object();
  std::string Actor;
  std::string Reason;
  std::string Trigger;  // "manuell" or "zeitplan"

  std::mutex mu;
  mbService* svc = nullptr;
  std::shared_ptr<const mbTenant> t;  // the record as it was at the start
  std::shared_ptr<mbGraph> g;         // read app; absent when it could not be made
  std::shared_ptr<mbGraph> gw;        // write app, only for write kinds
  std::unique_ptr<mbRepo> repo;
  int64_t maxBytes = 0;  // 0: no limit
  std::set<std::string> warned;
  std::atomic<int64_t> hashMis{0};
  Json opts = Json::object();

  // Under `mu`: the phase and its step count (Done back to 0), or the steps done.
  void setPhase(std::string phase, int64_t total);
  void progress(int64_t done, std::string step);
  // Adds a warning with its web addresses cut before "?" or "#" (mbScrub). The 301st becomes
  // "… weitere Meldungen unterdrückt"; later ones are dropped.
  void warn(std::string_view text);
  // Warns only the first time `key` is used in this job.
  void warnOnce(const std::string& key, std::string_view text);
  // The maintenance step that removes expired versions of deleted objects in one store area
  // (s3_cleanup.cpp): only for S3 stores, any other does nothing. Sets the phase,
  // writes the counts under "cleanup" ("archiveCleanup" for the area "archiv"), warns and
  // writes the audit entry "cleanup.versions"; it never throws for the cleanup's problems.
  void cleanupVersions(const CancelCtx& ctx, mbStore& store, const std::vector<std::string>& subs,
                       const std::string& area);
  // The job's JSON fields as one object (keys in ascending order, as every map), plus
  // "seconds", "mbPerSecond" when seconds > 0, and the read client's "requests" and
  // "throttled" when it exists. Read under `mu`.
  Json snapshot();
  // The job's JSON in its field order: "finished" always (the zero time while running),
  // "warnings" null when there are none, "error", "actor", "reason", "trigger" left out when
  // empty.
  void writeJSON(JsonWriter& w);

  // The job's context: ends on cancel() and when the service's context ends.
  CancelCtx ctx() const { return CancelCtx(stop_.get_token()); }
  void cancel() { stop_.request_stop(); }

 private:
  friend class mbService;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;  // service ctx -> stop_
};

// Every web address ("http://" or "https://" up to white space or a quote) cut before its
// first "?" or "#", with "?…" appended; one without either stays as it is. Query strings can
// carry download tokens, which never reach a warning, a job error or a log.
std::string mbScrub(std::string_view text);

}  // namespace pelkar
