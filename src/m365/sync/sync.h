#pragma once
// The tenant sync driver: one sync of one customer organisation (read the tenant outside the
// store's lock, then apply it in one write transaction), and the periodic job that syncs every
// connected organisation whose interval has passed.

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;

// How long the job gives one organisation.
inline constexpr std::chrono::seconds kSyncLimit{600};

// One sync of the organisation with that id; returns the summary. Throws Error: the sync of
// that organisation runs already; it has no tenant id; an earlier live organisation carries the
// same tenant; the read failed (then its status records the failure); the organisation was
// removed for good while its tenant was read. Call it outside any transaction, from any thread.
std::string SyncOrg(App& app, const CancelCtx& ctx, const std::string& orgID);

// The sync of one organisation on a job of the App named `job`, for when nobody waits for it:
// shutdown ends and joins it, it has kSyncLimit so that a tenant that stops answering cannot
// hold the customer's sync claim for good, and its failure is logged after `occasion`.
void startSyncJob(App& app, const std::string& orgID, const std::string& job,
                  const std::string& occasion);

// The ids of the organisations due at `now`, in the store's order: none while "m365Mode" is
// "off"; else every live organisation with a "tenantId" text whose last sync lies at least
// "m365SyncMinutes" (60 unless a number; fraction cut off) before `now`.
std::vector<std::string> dueOrganisations(const Tx& tx, const Time& now);

// Syncs the due organisations one after another, each within kSyncLimit; logs each failure.
void m365Job(App& app, const CancelCtx& ctx);

// The module's attach step: the sync that saving a "tenantId" starts in the background, and
// the store's index of app versions the apply reads (indexAppVersions).
void attachTenantSync(App& app);

}  // namespace pelkar
