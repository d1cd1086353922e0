/*
 * Joins the simulator's separately written handlers into constant routing tables and describes the
 * simulator to the program as one module. The two area tables are ordered lists of named handlers,
 * while the family table picks a handler by path segments. Callers get the tables as spans over
 * static data, so nothing is copied and the views stay valid for the whole run. The module
 * description is built on first request and then shared.
 */
#include "m365sim/module.h"

#include <array>

#include "base/mail/text.h"
#include "m365sim/backup/backup.h"
#include "m365sim/core/role.h"
#include "m365sim/core/routing.h"
#include "m365sim/core/tables.h"
#include "m365sim/graph/ai.h"
#include "m365sim/graph/baseline.h"
#include "m365sim/graph/calendar.h"
#include "m365sim/graph/device_control.h"
#include "m365sim/graph/directory.h"
#include "m365sim/graph/intune.h"
#include "m365sim/graph/patch.h"
#include "m365sim/mail/block.h"
#include "m365sim/mail/mail.h"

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

// The size is written out, so an extra row without a higher count doesn't compile, while a higher
// count without a row leaves an empty slot at the end.
constexpr std::array<simExoAreaSlot, 3> kExoAreas{{
    {"exoBlock", exoBlock},
    {"exoBaseline", exoBaseline},
    {"exoAI", exoAI},
}};

// Fills in the name, the table builders and the role. The builders and the role's function are
// only handed over here, not run.
Module make() {
  Module m;
  m.name = "m365sim";
  m.tables = {{kSimCore, "simLatest, reFilterEq", buildSimTables},
              {kSimMail, "simTagRe", buildSimMailTables},
              {kSimMail, "mbTagRe, mbWsRe, mbNlRe", buildMailTextPatterns},
              {kSimMail, "simWellKnown", buildSimBlockTables}};
  // Not in the usage text, like the program's other test peers.
  m.roles = {{{"m365-sim"}, runM365Sim, {}}};
  return m;
}

}  // namespace

std::span<const simGraphAreaSlot> graphAreas() {
  return kGraphAreas;
}

// Several rows may share a first segment or a handler: deviceManagement has five rows, three of
// which lead to graphPolicies. A new row must keep its pair of segments distinct from the others.
std::span<const simGraphFamily> graphFamilies() {
  return kGraphFamilies;
}

std::span<const simExoAreaSlot> exoAreas() {
  return kExoAreas;
}

// The local static is built once, on the first call, even if several threads arrive together.
// Callers share that object and must not expect a fresh one.
const Module& m365simModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
