#pragma once
// Applying one fetched tenant to its customer organisation inside the sync's one write
// transaction: the synchronised objects of every area, the marking of what the tenant no
// longer delivers, the service-health announcements and the organisation's sync status. No
// network call and no client access happens here.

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

}  // namespace pelkar
