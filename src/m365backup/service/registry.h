#pragma once
// The registries through which the workloads, hooks and API extensions of the backup service
// join it. Each service has its own (mbService::reg), filled once in mbNewService by the
// registration functions of mbRegistrations before any job runs, and only read afterwards, so
// two services in one process stay apart and a test fills one of its own.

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
// The count of missing blobs.
using mbKindVerifyFn = std::function<int64_t(const CancelCtx&, mbRepo&, const mbSnapshot&)>;
// The count of files written below the target folder.
using mbExportKindFn =
    std::function<int64_t(const CancelCtx&, mbRepo&, const mbSnapshot&, const std::string& target)>;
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
// Prints a kind's part of the deep report ("statistik --tief") from the newest snapshot of
// each unit; `stored` gives the stored length of every blob of the repository.
using mbDeepKindFn = std::function<void(const CancelCtx&, mbRepo&,
                                        const std::map<std::string, const mbSnapshot*>& newest,
                                        const std::unordered_map<std::string, int64_t>& stored)>;
// Prints a part of the deep report of its own for one customer, after the repository's.
using mbDeepHook = std::function<void(const CancelCtx&, mbService&, const mbTenant&)>;

struct mbRegistry {
  std::map<std::string, mbWorkload> workloads;  // mbWorkloads: job kind -> workload
  std::set<std::string> graphKinds;             // fail when the read Graph client cannot be made
  std::set<std::string> writeKinds;             // get a client with the write app
  std::set<std::string> auditKinds;             // finished runs also go to the audit chain
  std::set<std::string> exclusiveKinds;         // delete or rewrite: take the repository lock alone
  std::map<std::string, mbKindLiveFn> kindLive;
  std::vector<mbStateLiveFn> stateLive;
  std::map<std::string, mbKindVerifyFn> kindVerify;
  std::map<std::string, mbExportKindFn> exportKinds;
  std::vector<mbSchedHook> schedHooks;
  std::vector<mbStatusHook> statusHooks;
  std::map<std::string, mbAPIHandler> apiExt;
  std::map<std::string, std::string> statKind;  // snapshot kind -> statistics workload name
  std::vector<mbStatsHook> statsHooks;
  std::map<std::string, mbDeepKindFn> deepKinds;
  std::vector<mbDeepHook> deepHooks;
};

using mbRegistration = void (*)(mbRegistry&);
using mbRegistrations = std::vector<mbRegistration>;

// The kinds and tables of the service core.
void mbRegisterCore(mbRegistry& r);
// The program's list, in its order: the core, then each feature as it joins, the mail archive
// last. Declared here, since the service's own commands and mbNewService fill their registry
// from it, and defined with the module (module.cpp), which alone knows every workload.
const mbRegistrations& mbDefaultRegistrations();

}  // namespace pelkar
