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

struct mbRegistry {
  std::map<std::string, mbWorkload> workloads;  // mbWorkloads: job kind -> workload
  std::set<std::string> graphKinds;             // fail when the read Graph client cannot be made
  std::set<std::string> writeKinds;             // get a client with the write app
  std::set<std::string> auditKinds;             // finished runs also go to the audit chain
  std::map<std::string, mbKindLiveFn> kindLive;
  std::vector<mbStateLiveFn> stateLive;
  std::map<std::string, mbKindVerifyFn> kindVerify;
  std::map<std::string, mbExportKindFn> exportKinds;
  std::vector<mbSchedHook> schedHooks;
  std::vector<mbStatusHook> statusHooks;
  std::map<std::string, mbAPIHandler> apiExt;
  std::map<std::string, std::string> statKind;  // snapshot kind -> statistics workload name
};

using mbRegistration = void (*)(mbRegistry&);
using mbRegistrations = std::vector<mbRegistration>;

// The kinds and tables of the service core.
void mbRegisterCore(mbRegistry& r);
// The program's list, in its order: the core, then each feature as it joins, the mail archive
// last.
const mbRegistrations& mbDefaultRegistrations();

}  // namespace pelkar
