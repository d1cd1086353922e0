#pragma once
// The registries through which the workloads, hooks and API extensions of the backup service
// join it: the table of workloads (mbWorkloadKind), which every part of the service reads
// where it meets a kind of job or snapshot, and the hooks of what is no workload. Each service
// has its own (mbService::reg), filled once in mbNewService by the registration functions of
// mbRegistrations and checked before any job runs, and only read afterwards, so two services
// in one process stay apart and a test fills one of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/url.h"

namespace pelkar {

class CancelCtx;
class mbJob;
class mbRepo;
class mbService;
class Request;
class ResponseWriter;
struct mbSnapshot;
struct mbStatsRecord;
struct mbPolicy;
struct mbTenant;
struct Time;

// A job's work. Reports progress through the job, throws on failure; when the context ends
// it throws the context's error (CancelCtx::check) or one that ends with its text.
using mbWorkload = std::function<void(mbJob&, const CancelCtx&)>;
// Asks whether the named slot is to start now; true marks it for today (scheduler.cpp).
using mbSlotCheck = std::function<bool(const std::string& slot)>;
using mbSchedHook =
    std::function<void(mbService&, const mbTenant&, const Time& now, const mbSlotCheck&)>;
using mbBlobSet = std::set<std::string>;
using mbKindLiveFn =
    std::function<void(const CancelCtx&, mbRepo&, const mbSnapshot&, mbBlobSet& live)>;
using mbStateLiveFn = std::function<void(mbService&, const std::string& customer, mbBlobSet& live)>;
// Writes one snapshot's content as plain files below the folder `target` (made by the
// function when it writes anything), adding each file written to `written` as it goes, so
// that a failure still counts what is out.
using mbExportKindFn = std::function<void(const CancelCtx&, mbRepo&, const mbSnapshot&,
                                          const std::string& target, int64_t& written)>;
// What the newest snapshot of a unit protects: its bytes and its items.
struct mbUnitFigures {
  int64_t original = 0;
  int64_t items = 0;
};
using mbFiguresFn = std::function<mbUnitFigures(const CancelCtx&, mbRepo&, const mbSnapshot&)>;
// The policy's switch of a workload, and its times of day ("HH:MM").
using mbPolicySwitch = std::function<bool(const mbPolicy&)>;
using mbPolicyTimes = std::function<std::vector<std::string>(const mbPolicy&)>;
// A workload's operations of the repository API, after the common ones, on the repository
// the request opened; writes the whole answer and returns true for an operation of its own,
// false for any other.
using mbBrowseFn = std::function<bool(mbService&, ResponseWriter&, Request&, const mbTenant&,
                                      mbRepo&, const std::string& op, const nlohmann::json& body)>;
// Adds lines to a customer's status map and reasons to its traffic light. `lastRun` is the
// last run record per kind; `hoursSince` the hours since a kind's last successful run.
using mbStatusHook =
    std::function<void(mbService&, const mbTenant&, nlohmann::json& status,
                       const std::map<std::string, nlohmann::json>& lastRun,
                       const std::function<double(const std::string& kind)>& hoursSince,
                       std::string& light, std::vector<std::string>& reasons)>;
// Writes the whole answer of an API operation whose first word it is registered under.
using mbAPIHandler =
    std::function<void(mbService&, ResponseWriter&, Request&, const mbTenant&,
                       const std::string& op, const nlohmann::json& body, const Values& query)>;

// Adds a workload's figures to a customer's storage statistics (storageStats, stats.cpp).
using mbStatsHook =
    std::function<void(mbService&, const CancelCtx&, const mbTenant&, mbStatsRecord& rec)>;
// Prints a part of the deep report of its own for one customer, after the repository's.
using mbDeepHook = std::function<void(const CancelCtx&, mbService&, const mbTenant&)>;

// Prints a kind's part of the deep report ("statistik --tief") from the newest snapshot of
// each unit; `stored` gives the stored length of every blob of the repository.
using mbDeepKindFn = std::function<void(const CancelCtx&, mbRepo&,
                                        const std::map<std::string, const mbSnapshot*>& newest,
                                        const std::unordered_map<std::string, int64_t>& stored)>;

// How a workload takes part in the API's combined run "all": not at all; first, when its
// policy switch is on, with an error of it only a warning headed by its label, so that the
// run goes on; or last, the one whose result and error are the run's.
enum class mbAllPart { none, first, last };

// One workload: its backup job, the kind of snapshot it writes, and everything the service's
// parts look up by that kind – retention (maintenance keeps what `live` names, verify checks
// it, the statistics count it), the emergency export, the statistics, the restore, the
// repository API, the status and the scheduler. A workload joins with one mbRegistry::add in
// its own registration; mbCheckRegistry, run by every service at its start, refuses one whose
// required part is empty, so a missing part stops the start instead of a part of the service
// passing the kind over.
struct mbWorkloadKind {
  // ---- required ----
  std::string job;       // the backup's job kind, also its name in the statistics ("files")
  std::string snapshot;  // the kind of the snapshots it writes ("drive")
  mbWorkload backup;
  mbKindLiveFn live;  // the blobs a snapshot needs besides its tree; read errors are thrown
  mbFiguresFn figures;
  mbExportKindFn exportTo;
  // ---- optional; empty means what each says ----
  std::string restore;      // its restore's job kind (the write app, the audit chain); empty: it
                            // restores within the API request
  mbBrowseFn browse;        // empty: it serves its operations through an API extension
  std::string label;        // its name in the status ("Dateien"): stale and failed backups turn
                            // the light; empty: a status hook of its own speaks for it
  mbPolicySwitch enabled;   // whether the policy backs it up; with `label` and `times`
  mbPolicyTimes times;      // the scheduler starts it at these; empty: a hook of its own does
  mbStateLiveFn stateLive;  // blobs that its state files name
  mbDeepKindFn deep;        // its part of the deep report
  mbAllPart all = mbAllPart::none;
  bool bulkyDeep = false;  // its blobs are the bulk: "--ohne-dateien" passes over their
                           // method comparisons in the deep report
};

struct mbRegistry {
  std::vector<mbWorkloadKind> kinds;            // the workloads, in registration order
  std::map<std::string, mbWorkload> workloads;  // mbWorkloads: job kind -> workload
  std::set<std::string> graphKinds;             // fail when the read Graph client cannot be made
  std::set<std::string> writeKinds;             // get a client with the write app
  std::set<std::string> auditKinds;             // finished runs also go to the audit chain
  std::set<std::string> exclusiveKinds;         // delete or rewrite: take the repository lock alone
  std::set<std::string> changingKinds;  // change what is stored: statistics recomputed after
  std::set<std::string> maskedKinds;    // run records name files or messages: masked without
                                        // the view (mbMaskJob)
  std::vector<mbStateLiveFn> stateLive;
  std::vector<mbSchedHook> schedHooks;
  std::vector<mbStatusHook> statusHooks;
  std::map<std::string, mbAPIHandler> apiExt;
  std::vector<mbStatsHook> statsHooks;
  std::vector<mbDeepHook> deepHooks;
  std::vector<std::string> twice;  // workloads added again, for mbCheckRegistry

  // Appends the workload (in place of an earlier one of the same job or snapshot kind, which
  // mbCheckRegistry then refuses) and enters its job kinds where the job runner and the run API
  // look: the backup under its job kind (a kind that fails without the read Graph client and
  // changes what is stored), its restore kind among those with the write app and in the
  // audit chain and among the kinds whose run records are masked, its state hook among the
  // others; the last part of the run "all" makes "all" such a kind as well.
  void add(mbWorkloadKind w);
  // The workload writing snapshots of `kind`, or whose backup is the job `kind`; nullptr for
  // none.
  const mbWorkloadKind* bySnapshot(const std::string& kind) const;
  const mbWorkloadKind* byJob(const std::string& kind) const;
};

// Throws Error "Arbeitslast %s unvollständig: %s fehlt" for a workload whose required part is
// empty (a first part of the run "all" needs its switch and label), "Arbeitslast %s doppelt
// angemeldet" for a job or snapshot kind that two workloads claim, and "Lauf \"all\" hat
// mehr als einen letzten Teil (%s, %s)". mbNewService calls it after the registrations.
void mbCheckRegistry(const mbRegistry& r);

// The job of the API's run "all" from the table: each first part in registration order, then
// the last, each with its function in `workloads`; empty when no workload is its last part.
mbWorkload mbRunAll(const mbRegistry& r);

using mbRegistration = void (*)(mbRegistry&);
using mbRegistrations = std::vector<mbRegistration>;

// The kinds and tables of the service core.
void mbRegisterCore(mbRegistry& r);
// The program's list, in its order: the core, then each feature as it joins, the mail archive
// last. Declared here, since the service's own commands and mbNewService fill their registry
// from it, and defined with the module (module.cpp), which alone knows every workload.
const mbRegistrations& mbDefaultRegistrations();

}  // namespace pelkar
