#pragma once
// The areas of the tenant apply run that make a customer's mailboxes, devices, apps, policies,
// Defender findings and printers visible, and the small readers they share. Each area runs
// inside the run's transaction (m365/sync/apply.h) in the order applyTenant calls them.

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/timeutil.h"
#include "m365/sync/data.h"

namespace pelkar {

class ApplyRun;
class CancelCtx;
class MSClient;
class Store;
class Tx;
struct Obj;

// An operating-system version split into its build (first three parts) and revision (the
// fourth part; 0 when absent or no number). Fewer than four parts: the text and 0.
std::pair<std::string, int64_t> deviceBuild(std::string_view version);
// Versions compared part by part (split at ".", "-" and blanks) as whole numbers; a part
// that is no number or is missing counts 0. -1, 0 or 1.
int cmpVersion(std::string_view a, std::string_view b);
// The byte count a size text carries in parentheses ("1.2 GB (1,234 bytes)"); 0 without one.
double parseBytes(std::string_view size);

std::string appTypeName(std::string_view type);
std::string policyTypeName(std::string_view kind, std::string_view type);
std::string policyPlatform(std::string_view type, std::string_view platforms);
using GroupNames = std::map<std::string, std::string, std::less<>>;
std::string assignText(const Json& assignments, const GroupNames& groups, bool withIntents);
// The tenant's group names by Entra id: those the run read, and, when its group list was not
// read completely, under them the names the tenant's stored groups carry from before.
GroupNames groupNames(const ApplyRun& run);

// Opens the monitor's alert on `item` while `active` and none is open, closes the open one
// once the condition has gone. A missing or disabled monitor does neither.
void m365Alert(Tx& tx, const Obj& item, std::string_view monitor, std::string_view key, bool active,
               std::string_view severity, std::string_view text, const Time& now);

// The run's tables of the newest versions seen, built before the devices: of the apps its
// devices report, the newest version on any stored computer (of every customer) or in the
// run's readings; of the Windows builds, the newest revision among the run's devices.
struct NewestVersions {
  std::map<std::string, std::string, std::less<>> apps;   // app name → version
  std::map<std::string, int64_t, std::less<>> revisions;  // Windows build → revision
};
// What the run's own readings give of those tables, from the fetched data alone, so that it is
// worked out before the write transaction: of each app its devices report, the first of its
// newest versions in the order of the devices and their apps ("" when none is above 0); of each
// Windows build, the newest revision.
struct RunVersions {
  std::map<std::string, std::string, std::less<>> apps;   // app name → version or ""
  std::map<std::string, int64_t, std::less<>> revisions;  // Windows build → revision
};
RunVersions runVersions(const m365Data& d);
// The stored computers' versions weighed against the readings, a stored version winning a tie
// as if every stored computer came before the run's. Answered from the index indexAppVersions
// keeps, so that its cost follows the run's apps, not the number of computers in the store.
NewestVersions newestVersions(const Tx& tx, const RunVersions& run);
inline NewestVersions newestVersions(const Tx& tx, const m365Data& d) {
  return newestVersions(tx, runVersions(d));
}
// Keeps the stored computers' app versions in the store's ordered index kAppVersions, one key
// per app with a version above 0 (appVersionKey). Outside every transaction (attach step).
inline constexpr std::string_view kAppVersions = "appVersions";
void indexAppVersions(Store& store);
// The app's name, then its version so that byte order is cmpVersion's order, then the
// version as written; "" for a version that compares equal to 0.
std::string appVersionKey(std::string_view name, std::string_view version);

void applyMailboxes(ApplyRun& run);
void applyDevices(ApplyRun& run, const NewestVersions& newest);
void applyDefenderAlerts(ApplyRun& run);
void applyAppsAndPolicies(ApplyRun& run);

// The Intune printer inventory: the detection script's results, read in the fetch...
void fetchPrinters(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
// ...and handed to the printer ingest per synced computer; the number of printers handed on.
int applyPrinters(Tx& tx, std::string_view oid, const m365Data& d, const Time& now);

// ---- SharePoint sites and personal devices ----

// Start-up steps of their fixed tables: the short names of Microsoft apps, and the German
// labels of SharePoint permission roles.
inline constexpr int kMsAppNames = 38;
void buildMsAppNames();
inline constexpr int kSharePointRoles = 48;
void buildSharePointRoles();

// The short product name of a Microsoft app's sign-in name or bundle/package id, matched
// exactly ("Microsoft Outlook" → "Outlook"); "" for an app that is not listed.
std::string_view msAppName(std::string_view app);
// The German label of a role as written after trimming and lower-casing ("owner" →
// "Vollzugriff"); "" for a role without label.
std::string_view spRoleDE(std::string_view role);

// What one SharePoint read learnt about permissions, shared by its whole folder walk.
struct spPermStats {
  int read = 0;            // drive items whose permissions were read
  int unique = 0;          // folders (not library roots) with a permission of their own
  std::exception_ptr err;  // the first refusal met
  int failed = 0;          // reads of permissions or folder lists that failed
};
// The permission rows of one drive item: null after a failed read, else a list (maybe empty).
struct spItemPermissions {
  Json rows;
  bool unique = false;  // at least one permission is not inherited
};
spItemPermissions spItemPerms(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                              std::string_view drive, std::string_view item, spPermStats& stats);
// The folders below one drive item, five levels deep from the library root; `files` and
// `folders` count what the walk visited.
Json spFolderTree(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                  std::string_view drive, std::string_view item, int depth, int64_t& files,
                  int64_t& folders, spPermStats& stats);
// The id of a site's Microsoft 365 group; "" when it has none or it cannot be read. With
// `failed`, that is set when the read failed other than by a 404 (a site without a group).
std::string siteGroupId(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                        std::string_view site, bool* failed = nullptr);
// The tenant's sites with group, access, storage and folder tree into `d.sites`, and the
// posture item "spPermissions". Never fails; both site lists refused is one warning.
void fetchSharePoint(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
// One "SharePointSite" per fetched site.
void applySites(ApplyRun& run);

// A device name as compared: without surrounding white space, in lower case.
std::string normDev(std::string_view name);
// Entra devices, sign-ins of the last 30 days, Authenticator apps and app protection into
// `d.personal`, with the posture items "entraDevices", "signInLogs" and "appProtection".
// Never fails.
void fetchPersonal(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
// One "PersonalDevice" per device that touches the tenant without Intune; the number written.
int applyPersonal(ApplyRun& run);
// Defender XDR alerts as security incidents: the start-up step of their label tables, the read
// (which also leaves the checklist item "defenderXdr"), one evidence entry as a display row,
// and the apply, which answers false, writing nothing, when the alerts were not readable.
inline constexpr int kXdr = 47;
void buildXdrTables();
void fetchSecurity(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);
Json evidenceRow(const Json& evidence);
bool applySecurity(ApplyRun& run);
// The checklist's inputs that no other read of the sync fetches (m365/sync/posture.h).
void fetchPosture(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d);

}  // namespace pelkar
