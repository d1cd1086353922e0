#include "m365/sync/sync.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The organisations whose sync runs now, in this process.
struct SyncRunning {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};
SyncRunning& syncRunning() {
  static SyncRunning s;
  return s;
}

class Claim {
 public:
  explicit Claim(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(syncRunning().mu);
    if (!syncRunning().ids.insert(id_).second)
      throw Error("Der Abgleich für diesen Kunden läuft bereits");
  }
  ~Claim() {
    std::lock_guard lock(syncRunning().mu);
    syncRunning().ids.erase(id_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::string id_;
};

struct OrgRead {
  std::string tenant;
  std::string name;
  std::string clash;  // the earlier organisation's name that carries the same tenant
};

OrgRead readOrganisation(const Tx& tx, const std::string& id) {
  OrgRead r;
  const Obj* o = tx.Get(id);
  if (!o) return r;
  r.tenant = std::string(trimSpace(o->S("tenantId")));
  r.name = o->S("displayName");
  if (r.tenant.empty()) return r;
  // A tenant's objects carry one customer; a second customer with the same tenant would pull
  // them back and forth at every run. The first in store order keeps it.
  for (const Obj* other : tx.Live("Organisation")) {
    if (other->ID == id) break;
    if (equalFold(trimSpace(other->S("tenantId")), r.tenant)) {
      r.clash = other->S("displayName");
      break;
    }
  }
  return r;
}

void recordFailure(App& app, const std::string& id, const std::string& error) {
  app.store().Write([&](Tx& tx) {
    Obj* o = tx.Mut(id);
    if (!o) return;
    o->P["m365Status"] = "Fehler: " + error;
    o->P["m365Connected"] = false;
    o->P["m365ConnError"] = error;
    o->SetT("m365LastSync", tx.now());
  });
}

}  // namespace

std::string SyncOrg(App& app, const CancelCtx& ctx, const std::string& orgID) {
  Claim claim(orgID);
  const OrgRead org = app.store().Read([&](const Tx& tx) { return readOrganisation(tx, orgID); });
  if (org.tenant.empty()) {
    throw Error(fmt::format("Für {} ist keine Mandanten-ID hinterlegt",
                            org.name.empty() ? "diesen Kunden" : org.name));
  }
  if (!org.clash.empty()) {
    const std::string err =
        fmt::format("Der Mandant {} ist bereits beim Kunden {} hinterlegt", org.tenant, org.clash);
    recordFailure(app, orgID, err);
    throw Error(err);
  }

  MSClient& client = ms(app);
  const auto start = std::chrono::steady_clock::now();
  m365Data data;
  try {
    data = fetchTenant(ctx, client, org.tenant);
  } catch (const std::exception& e) {
    const std::string err = e.what();
    recordFailure(app, orgID, err);
    throw Error(err);
  }

  const ApplyPrep prep = prepareApply(data);
  const std::string summary = applyTenantStaged(app, orgID, data, prep);
  const auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logf("Microsoft 365: {} abgeglichen in {} – {}", org.name, goDuration(took), summary);
  return summary;
}

std::vector<std::string> dueOrganisations(const Tx& tx, const Time& now) {
  std::vector<std::string> due;
  if (tx.SettingStr("m365Mode", "off") == "off") return due;
  const auto interval = std::chrono::minutes(tx.SettingInt("m365SyncMinutes", 60));
  for (const Obj* o : tx.Live("Organisation")) {
    auto it = o->P.find("tenantId");
    if (it == o->P.end() || !it->second.is_string() ||
        it->second.get_ref<const std::string&>().empty())
      continue;
    if (since(o->T("m365LastSync"), now) >= interval) due.push_back(o->ID);
  }
  return due;
}

void startSyncJob(App& app, const std::string& orgID, const std::string& job,
                  const std::string& occasion) {
  try {
    app.work().start(job, [&app, orgID, occasion](WorkContext& w) {
      try {
        SyncOrg(app, CancelCtx(w.stopToken()).withTimeout(kSyncLimit), orgID);
      } catch (const std::exception& e) {
        // Its outcome is on the organisation's status as well.
        logf("Microsoft 365-Abgleich {}: {}", occasion, e.what());
      }
      return Json();
    });
  } catch (const std::exception& e) {
    logf("Microsoft 365-Abgleich {}: {}", occasion, e.what());
  }
}

void m365Job(App& app, const CancelCtx& ctx) {
  std::vector<std::string> due;
  try {
    due = app.store().Read([](const Tx& tx) { return dueOrganisations(tx, tx.now()); });
  } catch (const std::exception& e) {
    logf("Microsoft 365-Abgleich: {}", e.what());
    return;
  }
  for (const std::string& id : due) {
    if (ctx.stopToken().stop_requested()) return;
    try {
      SyncOrg(app, ctx.withTimeout(kSyncLimit), id);
    } catch (const std::exception& e) {
      logf("Microsoft 365-Abgleich: {}", e.what());
    }
  }
}

void attachTenantSync(App& app) {
  indexAppVersions(app.store());
  indexApplyKeys(app.store());
  app.attached().emplace<TenantSyncHook>(TenantSyncHook{[&app](const std::string& id) {
    try {
      // Shutdown ends the background sync like every other background job, so that none
      // outlives the App it writes to.
      app.work().start("m365-sync", [&app, id](WorkContext& w) {
        // The outcome is on the organisation's status; nobody waits for it here.
        try {
          SyncOrg(app, CancelCtx(w.stopToken()), id);
        } catch (const std::exception&) {
        }
        return Json();
      });
    } catch (const std::exception& e) {
      logf("Microsoft 365-Abgleich: {}", e.what());
    }
  }});
}

}  // namespace pelkar
