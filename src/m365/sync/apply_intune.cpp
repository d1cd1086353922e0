// The Defender for Endpoint alerts of the fallback path, and Intune's apps and policies.
#include <unordered_map>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Any other value, an empty one included, falls to the lowest level.
std::string secSeverity(std::string_view s) {
  if (s == "Low") return "low";
  if (s == "Medium") return "medium";
  if (s == "High") return "high";
  return "informational";
}

// Used only for new incidents; a status not listed here starts as "new".
std::string secStatus(std::string_view s) {
  if (s == "InProgress") return "investigating";
  if (s == "Resolved") return "resolved";
  return "new";
}

// Cuts the prefix from Graph's type names: "#microsoft.graph.win32LobApp" becomes "win32LobApp". A
// type without it, or an empty one, passes through unchanged.
std::string withoutGraphPrefix(std::string type) {
  constexpr std::string_view prefix = "#microsoft.graph.";
  if (type.starts_with(prefix)) type.erase(0, prefix.size());
  return type;
}

// Null means the list was not read for this id, whereas an empty array means it was read and holds
// nothing.
Json listOrNull(const JsonLists& lists, const std::string& id) {
  auto it = lists.find(id);
  if (it == lists.end()) return nullptr;
  return Json(it->second);
}

}  // namespace

// Records each Defender alert as a SecurityIncident and, when its computer is known, raises or
// clears a monitoring alert on that computer. Incidents without a matching computer are still
// stored.
void applyDefenderAlerts(ApplyRun& run) {
  // The customer's computers by their name in lower case; of two with one name the later.
  std::unordered_map<std::string, const Obj*> byName;
  // The computers are walked only when there are alerts to match against them.
  if (!run.d.mdeAlerts.empty()) {
    for (const Obj* c : orgObjects(run.tx, "WindowsComputer", run.oid))
      byName[toLower(c->S("displayName"))] = c;
  }
  for (const Json& a : run.d.mdeAlerts) {
    std::string host = toLower(js(a, "computerDnsName"));
    // Defender gives the full DNS name, the store the short one: "PC-07.office.lan" is looked up
    // as "pc-07". A name without a dot stays whole, since find then returns npos.
    host = host.substr(0, host.find('.'));
    auto found = byName.find(host);
    const Obj* pc = found == byName.end() ? nullptr : found->second;
    const std::string id = js(a, "id"), status = js(a, "status"), severity = js(a, "severity");
    auto [o, created] = run.upsert("SecurityIncident", "externalId", id);
    std::string action = js(a, "remediationAction");
    // Without an action from Defender a text stands in, chosen by status: every status other than
    // "Resolved" reads as an investigation still running.
    if (action.empty()) {
      action = status == "Resolved" ? "Automatische Untersuchung abgeschlossen – behoben"
                                    : "Erkannt – automatische Untersuchung läuft";
    }
    std::string determination = js(a, "determination");
    // The classification is the coarser verdict and fills in only when no determination was given.
    if (determination.empty()) determination = js(a, "classification");
    Props p{{"displayName", js(a, "title")},
            {"source", "Microsoft Defender"},
            {"category", js(a, "category")},
            {"secSeverity", secSeverity(severity)},
            {"deviceName", js(a, "computerDnsName")},
            {"externalId", id},
            {"detectedAt", jtime(a, "alertCreationTime")},
            {"description", js(a, "description")},
            {"affectedUser", js(a, "userPrincipalName")},
            {"defenderAction", action},
            {"determination", determination},
            {"m365Removed", false}};
    Rels rels{{"org", {run.oid}}};
    // The relation is added only on a match; an empty pointer must not be followed for its ID.
    if (pc) rels["device"] = {pc->ID};
    setSynced(run.tx, *o, p, rels, created);
    // The status is copied from Defender once. Later syncs leave it alone, so the state a
    // technician gave the incident is kept.
    if (created) {
      o->P["secStatus"] = secStatus(status);
      const Time at = jtimeRaw(a, "alertCreationTime");
      // A missing or unreadable time is stored as null on a new incident instead of as the zero
      // time.
      if (at.isZero()) {
        o->P["detectedAt"] = nullptr;
      } else {
        o->SetT("detectedAt", at);
      }
    }
    run.seen.insert(o->ID);
    // Defender keeps listing an alert after it was resolved; raising it again would reopen
    // what a technician closed at every sync, so only an unresolved alert counts as active.
    if (pc) {
      // The id in the key keeps several alerts on one computer apart. Medium already counts as
      // critical here, although the incident itself keeps its own severity; lower ones are
      // warnings.
      run.alert(*pc, "mon.m365.defender", "mde|" + id, status != "Resolved",
                severity == "High" || severity == "Medium" ? "critical" : "warning",
                js(a, "title") + "\n" + js(a, "description"));
    }
  }
}

// Maps group ids to display names for the assignment texts. When this run did not read the groups,
// the names come from the stored ones, leaving out those marked as removed or lacking an id.
GroupNames groupNames(const ApplyRun& run) {
  GroupNames groups;
  if (!run.d.read.groups) {
    for (const Obj* g : orgObjects(run.tx, "EntraGroup", run.oid)) {
      if (g->B("m365Removed")) continue;
      if (const std::string id = g->S("entraId"); !id.empty()) groups[id] = g->S("displayName");
    }
  }
  // Runs in both cases, so a name the run did read replaces a stored one for the same id.
  for (const Json& g : run.d.groups) groups[js(g, "id")] = js(g, "displayName");
  return groups;
}

namespace {

// Without its assignment list an object keeps the assignments it had.
void keepUnread(Props& p, const JsonLists& assign, const std::string& id, bool created) {
  // A new object has nothing to keep, so its null assignments stay in p. For an existing one with
  // no list, both fields have to go together: the text is derived from the list and would
  // otherwise be overwritten by one made from null.
  if (created || assign.contains(id)) return;
  p.erase("assignments");
  p.erase("assignText");
}

}  // namespace

// Writes the tenant's apps first and its policies second, both with the same group names, which
// are therefore built once up front.
void applyAppsAndPolicies(ApplyRun& run) {
  const GroupNames groups = groupNames(run);

  for (const Json& a : run.d.apps) {
    const std::string id = js(a, "id");
    auto [o, created] = run.upsert("IntuneApp", "intuneId", id);
    const Json assignments = listOrNull(run.d.appAssign, id);
    Props p{{"displayName", js(a, "displayName")},
            {"publisher", js(a, "publisher")},
            {"appType", appTypeName(withoutGraphPrefix(js(a, "@odata.type")))},
            {"version", js(a, "displayVersion")},
            {"packageId", js(a, "packageIdentifier")},
            {"intuneId", id},
            {"assignments", assignments},
            {"assignText", assignText(assignments, groups, true)},
            {"m365Removed", false}};
    keepUnread(p, run.d.appAssign, id, created);
    // Install counts are written only when a summary for this app was read; otherwise they are not
    // set to 0, which would look like a real result.
    if (auto sum = run.d.appSum.find(id); sum != run.d.appSum.end()) {
      p["installed"] = jf(sum->second, "installedDeviceCount");
      p["failed"] = jf(sum->second, "failedDeviceCount");
      p["pending"] = jf(sum->second, "pendingInstallDeviceCount");
    }
    setSynced(run.tx, *o, p, Rels{{"org", {run.oid}}}, created);
    run.seen.insert(o->ID);
  }

  for (const Json& pol : run.d.policies) {
    const std::string id = js(pol, "id"), kind = js(pol, "_kind");
    const std::string type = withoutGraphPrefix(js(pol, "@odata.type"));
    auto [o, created] = run.upsert("IntunePolicy", "intuneId", id);
    std::string name = js(pol, "displayName");
    // Some policy types in Graph carry their title in "name" and have no "displayName".
    if (name.empty()) name = js(pol, "name");
    const Json assignments = listOrNull(run.d.polAssign, id);
    Props p{{"displayName", name},
            {"policyType", policyTypeName(kind, type)},
            {"platform", policyPlatform(type, js(pol, "platforms"))},
            {"intuneId", id},
            {"kind", kind},
            {"assignments", assignments},
            {"assignText", assignText(assignments, groups, false)},
            {"settings", listOrNull(run.d.polSet, id)},
            {"modifiedAt", jtime(pol, "lastModifiedDateTime")},
            {"m365Removed", false}};
    keepUnread(p, run.d.polAssign, id, created);
    if (auto over = run.d.polOver.find(id); over != run.d.polOver.end()) {
      const Json& v = over->second;
      p["success"] = jf(v, "successCount");
      // Errors, failures and conflicts are shown as one number: 2, 1 and 3 give 6. As with the
      // apps, no overview means no counts are written.
      p["errors"] = jf(v, "errorCount") + jf(v, "failedCount") + jf(v, "conflictCount");
      p["pending"] = jf(v, "pendingCount");
    }
    setSynced(run.tx, *o, p, Rels{{"org", {run.oid}}}, created);
    run.seen.insert(o->ID);
  }
}

}  // namespace pelkar
