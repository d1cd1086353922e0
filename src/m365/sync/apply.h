#pragma once
// Applying one fetched tenant to its customer organisation in one transaction: the
// synchronised objects of every area, the marking of what the tenant no longer delivers, the
// service-health announcements and the organisation's sync status. The sync runs it on a copy
// of the customer's objects and writes the outcome back in short transactions
// (applyTenantStaged), so that the store's lock is never held for the whole run. No network
// call and no client access happens here.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "m365/sync/areas.h"
#include "m365/sync/data.h"
#include "store/obj.h"

namespace pelkar {

class App;
class Store;
class Tx;

// The evaluations that end every apply, in this order: the security posture, then the
// baseline, which reads the posture just written. Their subsystem fills the slots in its
// attach step through tenantEvaluation; an empty slot is skipped.
struct TenantEvaluation {
  using Step = std::function<void(App&, Tx&, Obj& org, const m365Data&)>;
  Step posture;   // writes the organisation's "posture"
  Step baseline;  // writes "baseline" and "platforms"
};
// The App's slots, made on the first call (attach steps only).
TenantEvaluation& tenantEvaluation(App& app);

// What a run on a copy of the organisation's objects (applyTenantStaged) needs of the store
// the copy came from, and what it leaves to the write into that store.
struct ApplyStaging {
  // The id of the first live object, in Live order, of the class in the store written to
  // whose text `keyProp` is `key`, brought into `copy` when it is not there yet; "" for none.
  std::function<std::string(std::string_view cls, std::string_view keyProp, std::string_view key,
                            Tx& copy)>
      find;
  NewestVersions newest;  // worked out in the store written to
  // The alerts the run opens or closes (m365Alert), with what the alert reads of its item.
  struct Alert {
    Obj item;  // id, class, "displayName" and "org"
    std::string monitor, key;
    bool active = false;
    std::string severity, text;
  };
  std::vector<Alert> alerts;
};

// The state one apply run shares between its areas.
class ApplyRun {
 public:
  ApplyRun(App& app, Tx& tx, Obj& org, const m365Data& d);

  App& app;
  Tx& tx;
  Obj& org;
  const m365Data& d;
  const Time now;                        // taken once; every time the run stores or compares
  const std::string oid;                 // the organisation's id, every object's "org"
  std::unordered_set<std::string> seen;  // ids of the objects written in this run
  std::unordered_map<std::string, Obj*> userByEntra;
  int nUsers = 0, nDev = 0, nonCompliant = 0, pendingTotal = 0, nPrinters = 0, nPersonal = 0;
  bool xdr = false;
  int removed = 0;

  // upsert (model/sync.h) with the same result, over an index of the class's keys built once
  // per run: a run writes thousands of objects into a class that may hold many tenants'.
  // The caller writes `key` into the object's `keyProp` before the next call of the class.
  std::pair<Obj*, bool> upsert(std::string_view cls, std::string_view keyProp, std::string_view key,
                               const std::function<bool(const Obj&)>& fallback = {});

  // m365Alert for `item` at the run's time; on a copy, noted for the write instead.
  void alert(const Obj& item, std::string_view monitor, std::string_view key, bool active,
             std::string_view severity, std::string_view text);

  ApplyStaging* staging = nullptr;  // set when the run works on a copy

 private:
  struct ClassIndex {
    std::unordered_map<std::string, std::string> byKey;  // key → first live object's id
    // ids of the organisation's live objects without a key, in live order
    std::vector<std::string> keyless;
  };
  ClassIndex& index(std::string_view cls, std::string_view keyProp);
  std::unordered_map<std::string, ClassIndex> indexes_;  // by class + "\n" + key property
};

// What a run works out from the fetched data alone, made by prepareApply before the write
// transaction so that the store's lock is not held for it.
struct ApplyPrep {
  RunVersions versions;  // the newest app versions and Windows revisions of the readings
};
ApplyPrep prepareApply(const m365Data& d);

// The whole run with what prepareApply made of the same data; returns the one-line summary
// (without the status prefix). Never fails.
std::string applyTenant(App& app, Tx& tx, Obj& org, const m365Data& d, const ApplyPrep& prep);
// The same, preparing inside the transaction.
std::string applyTenant(App& app, Tx& tx, Obj& org, const m365Data& d);
// The run as `run` is set up (on a copy when its staging is set).
std::string applyTenant(ApplyRun& run, const ApplyPrep& prep);

// Seams and figures of applyTenantStaged, for tests and the bench.
struct StagedApply {
  // Called outside every transaction: after the copy, after the run on it, and between two
  // write transactions.
  std::function<void()> between;
  // What one of its read or write transactions may take before it lets others in, seconds.
  double slice = 0.003;
  // Filled in by the run.
  int attempts = 0;     // copies made
  int writes = 0;       // write transactions of the last attempt
  bool inLock = false;  // it ended inside one write transaction, as applyTenant
  double longestWrite = 0, writeTotal = 0, longestRead = 0;  // seconds, write calls and reads
};

// The whole run with the same result as applyTenant inside one write transaction, without
// holding the store's lock for it: the organisation's objects, the announcements and printers
// it keys, and the objects of other customers that its keys find (a tenant that moved) are
// copied under short reads; the run works on the copy; and what it changed is written in write
// transactions of a few milliseconds, the first of which checks that nothing the run read has
// changed since (each later one, that nothing it writes has). The alerts, their incidents and
// the organisation's status come in the last. When a check fails the run starts over on a new
// copy; at the third failure, or when the run did something a copy cannot hold, it runs
// inside one write transaction. Throws Error when the organisation is gone.
std::string applyTenantStaged(App& app, const std::string& orgID, const m365Data& d,
                              const ApplyPrep& prep, StagedApply* seams = nullptr);
// The pairs of class and key property the run finds objects by, indexed (Store::indexText)
// so that the staged run looks its keys up without a walk. Outside every transaction.
void indexApplyKeys(Store& store);

}  // namespace pelkar
