/*
 * Routes each Graph request to the one handler that answers it, and holds the tables that decide
 * the order. The path is split into segments, which are offered to the area handlers in turn; the
 * first to return true has answered. After that the family table is searched by the first one or
 * two segments, and a path that matches nothing gets a 400 answer. The cmdlet endpoint reads its
 * own area table from here through exoAreas. The tables are constant, so routing keeps no state
 * between requests.
 */
#include "m365sim/graph.h"

#include <array>

#include "base/msgraph.h"
#include "m365sim/ai.h"
#include "m365sim/backup.h"
#include "m365sim/baseline.h"
#include "m365sim/block.h"
#include "m365sim/calendar.h"
#include "m365sim/device_control.h"
#include "m365sim/directory.h"
#include "m365sim/intune.h"
#include "m365sim/patch.h"

namespace pelkar {

namespace {

// The order is part of the contract: an earlier handler shadows every later one and the
// core families for the paths it takes.
constexpr std::array<simGraphAreaSlot, 7> kGraphAreas{{
    {"graphAI", graphAI},
    {"graphMedia", graphMedia},
    {"graphBaseline", graphBaseline},
    {"graphCalendar", graphCalendar},
    {"graphBackup", graphBackup},
    {"graphBlock", graphBlock},
    {"graphPatch", graphPatch},
}};

// The first segment (and the second, where given) chooses; no path belongs to two families.
constexpr simGraphFamily kGraphFamilies[] = {
    {"organization", "", graphOrganization},
    {"identityProtection", "riskyUsers", graphRiskyUsers},
    {"directoryRoles", "", graphDirectoryRoles},
    {"users", "", graphUsers},
    {"reports", "", graphReports},
    {"groups", "", graphGroups},
    {"devices", "", graphEntraDevices},
    {"auditLogs", "signIns", graphSignIns},
    {"deviceAppManagement", "managedAppRegistrations", graphAppRegistrations},
    {"deviceAppManagement", "managedAppPolicies", graphAppPolicies},
    {"subscribedSkus", "", graphSkus},
    {"deviceManagement", "managedDevices", graphManagedDevices},
    {"deviceManagement", "deviceConfigurations", graphPolicies},
    {"deviceManagement", "deviceCompliancePolicies", graphPolicies},
    {"deviceManagement", "configurationPolicies", graphPolicies},
    {"deviceManagement", "deviceHealthScripts", graphHealthScripts},
    {"deviceAppManagement", "mobileApps", graphMobileApps},
    {"sites", "", graphSites},
    {"drives", "", graphDrives},
    {"informationProtection", "", graphRecoveryKeys},
    {"directory", "deviceLocalCredentials", graphLocalCredentials},
    {"admin", "serviceAnnouncement", graphServiceHealth},
    {"security", "alerts_v2", graphSecurity},
    {"security", "incidents", graphSecurity},
    {"security", "secureScores", graphSecurity},
};

// Asked in this order until one returns true, so an entry placed earlier can keep a cmdlet from
// the later ones.
constexpr std::array<simExoAreaSlot, 3> kExoAreas{{
    {"exoBlock", exoBlock},
    {"exoBaseline", exoBaseline},
    {"exoAI", exoAI},
}};

}  // namespace

// Compares whole segments with letter case: "admin/reportSettings/x" starts with {"admin",
// "reportSettings"}, "admin" alone does not. The length test comes first because the loop indexes
// without a check.
bool starts(const simSegments& segs, std::initializer_list<std::string_view> prefix) {
  if (segs.size() < prefix.size()) return false;
  size_t i = 0;
  for (std::string_view p : prefix) {
    if (segs[i++] != p) return false;
  }
  return true;
}

// This and the two accessors below return views of constant arrays that live as long as the
// program, so callers may keep them.
std::span<const simGraphAreaSlot> graphAreas() {
  return kGraphAreas;
}

std::span<const simGraphFamily> graphFamilies() {
  return kGraphFamilies;
}

std::span<const simExoAreaSlot> exoAreas() {
  return kExoAreas;
}

// Slashes at the ends are dropped, but a doubled one inside yields an empty segment: "/users//x/"
// gives "users", "", "x". An empty path gives one empty segment, never an empty list, which lets
// msSim::graph read segs[0] unchecked.
simSegments simSplitPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  simSegments out;
  for (;;) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void simNotSimulated(ResponseWriter& w, const Request& r, std::string_view path) {
  simError(w, 400, "BadRequest", "Nicht simuliert: " + r.method() + " " + std::string(path));
}

void msSim::graph(ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                  const Json& body) {
  const simSegments segs = simSplitPath(path);
  for (const simGraphAreaSlot& a : graphAreas()) {
    if (a.run && a.run(*this, w, r, t, segs, body)) return;
  }
  for (const simGraphFamily& f : graphFamilies()) {
    if (segs[0] != f.first) continue;
    // An empty second name accepts any continuation; otherwise the segment must exist and be
    // equal. "security/incidents" matches its row, while "security" alone falls through to the 400
    // answer.
    if (!f.second.empty() && (segs.size() < 2 || segs[1] != f.second)) continue;
    f.run(*this, w, r, t, path, segs, body);
    return;
  }
  simNotSimulated(w, r, path);
}

}  // namespace pelkar
