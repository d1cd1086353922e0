/*
 * Compares two configuration snapshots and prepares a stored object for writing back. The
 * comparison pairs areas by key and objects by id, and loads blobs only where two hashes differ;
 * both versions are then flattened to paths and values to find the changed fields. The restore
 * part checks area and mode against a table, then builds the payload and the request line, but
 * sends nothing itself. Both parts depend on the tree keys and the leading underscores that the
 * backup writes.
 */
#include "m365backup/config/diff.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/url.h"
#include "base/json_members.h"
#include "base/local_time.h"
#include "base/text.h"
#include "m365backup/repository/repo.h"

namespace pelkar {

namespace {

// Limits for one changed object: 60 listed fields, and 300 characters for each old or new value,
// so that long scripts do not swell the answer.
constexpr size_t kDiffFields = 60;
constexpr size_t kDiffText = 300;

struct DiffObj {
  std::string id, name, hash, blob;
};
struct DiffArea {
  std::string key, group, title, error;
  std::vector<DiffObj> objects;
};

// Loads a snapshot's tree into plain records. A tree that cannot be loaded throws, while entries
// that are not objects are skipped and a null "objects" gives an area without objects.
std::vector<DiffArea> diffAreas(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& s) {
  Json tree;
  repo.GetJSON(ctx, s.Tree, tree);
  std::vector<DiffArea> out;
  if (!tree.is_array()) return out;
  for (const Json& a : tree) {
    if (!a.is_object()) continue;
    DiffArea area{exactText(a, "key"),
                  exactText(a, "group"),
                  exactText(a, "title"),
                  exactText(a, "error"),
                  {}};
    if (const Json* objs = exactMember(a, "objects"); objs && objs->is_array()) {
      for (const Json& o : *objs) {
        area.objects.push_back(
            {exactText(o, "id"), exactText(o, "name"), exactText(o, "hash"), exactText(o, "blob")});
      }
    }
    out.push_back(std::move(area));
  }
  return out;
}

// An unreadable blob becomes null, so one bad blob does not end the comparison. The object still
// counts as changed: mbFlatten turns the null into a single entry with an empty path and the value
// "null".
Json diffBlob(mbRepo& repo, const CancelCtx& ctx, const std::string& id) {
  try {
    return parseJson(repo.GetBlob(ctx, id));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Counts runes, not bytes, so that no multi-byte character is cut in half: 300 runes stay as they
// are, 301 become the first 300 and an ellipsis.
std::string diffCut(const std::string& s) {
  if (runeCount(s) <= kDiffText) return s;
  return std::string(cutRunes(s, kDiffText)) + "…";
}

Json diffObjJSON(const mbObjDiff& o) {
  Json j = {{"id", o.ID}, {"name", o.Name}};
  // Only changed objects have fields; for added and removed ones the key is left out.
  if (!o.Fields.empty()) {
    Json f = Json::array();
    for (const mbFieldDiff& d : o.Fields)
      f.push_back({{"path", d.Path}, {"old", d.Old}, {"new", d.New}});
    j["fields"] = std::move(f);
  }
  return j;
}

Json diffList(const std::vector<mbObjDiff>& list) {
  // An empty list is sent as null, so clients must read null as "none".
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const mbObjDiff& o : list) out.push_back(diffObjJSON(o));
  return out;
}

// The text form of an id: a text as it is, anything else as its JSON.
std::string diffIDText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return toJson(v);
}

}  // namespace

Json mbAreaDiffJSON(const mbAreaDiff& d) {
  return {{"key", d.Key},
          {"group", d.Group},
          {"title", d.Title},
          {"added", diffList(d.Added)},
          {"removed", diffList(d.Removed)},
          {"changed", diffList(d.Changed)}};
}

// Adds one entry per leaf value to `dest`: {"a":{"b":[1,2]}} gives "a.b[0]" = "1" and "a.b[1]" =
// "2". Empty objects and lists get an entry of their own, since otherwise a change from [] to a
// missing key would not show. List entries are named by position, so one inserted at the front
// shifts all paths behind it.
void mbFlatten(const std::string& prefix, const Json& v, std::map<std::string, std::string>& dest) {
  if (v.is_object()) {
    if (v.empty() && !prefix.empty()) dest[prefix] = "{}";
    for (auto it = v.begin(); it != v.end(); ++it) {
      mbFlatten(prefix.empty() ? it.key() : prefix + "." + it.key(), it.value(), dest);
    }
    return;
  }
  if (v.is_array()) {
    if (v.empty() && !prefix.empty()) dest[prefix] = "[]";
    for (size_t i = 0; i < v.size(); ++i) {
      mbFlatten(prefix + "[" + std::to_string(i) + "]", v[i], dest);
    }
    return;
  }
  // Stored as JSON text, so the number 1 and the text "1" remain different values.
  dest[prefix] = toJson(v);
}

// Walks the areas of the newer snapshot, so the result follows their order and an area found only
// in the older one does not appear. The caller must pass the older snapshot first; the times are
// not checked here.
mbConfigDiffResult ConfigDiff(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& older,
                              const mbSnapshot& newer) {
  const std::vector<DiffArea> oldAreas = diffAreas(repo, ctx, older);
  const std::vector<DiffArea> newAreas = diffAreas(repo, ctx, newer);
  // The maps hold pointers into oldAreas, which must not change while they are in use. For a
  // repeated key emplace keeps the first entry.
  std::unordered_map<std::string, const DiffArea*> oldByKey;
  for (const DiffArea& a : oldAreas) oldByKey.emplace(a.key, &a);
  // Stands in for an area that the older snapshot lacks, so that all its objects come out as
  // added.
  static const DiffArea kEmpty;

  mbConfigDiffResult out;
  for (const DiffArea& na : newAreas) {
    auto found = oldByKey.find(na.key);
    const DiffArea& oa = found == oldByKey.end() ? kEmpty : *found->second;
    // An area that could not be read on either side is left out, since its missing objects would
    // otherwise look removed or added.
    if (!na.error.empty() || !oa.error.empty()) continue;
    std::unordered_map<std::string, const DiffObj*> oldObjs;
    for (const DiffObj& o : oa.objects) oldObjs.emplace(o.id, &o);
    std::set<std::string> newIDs;
    mbAreaDiff d{na.key, na.group, na.title, {}, {}, {}};
    for (const DiffObj& no : na.objects) {
      newIDs.insert(no.id);
      auto was = oldObjs.find(no.id);
      if (was == oldObjs.end()) {
        d.Added.push_back({no.id, no.name, {}});
        continue;
      }
      // Equal hashes mean equal normalised content, which saves loading and flattening both blobs.
      if (was->second->hash == no.hash) continue;
      std::map<std::string, std::string> a, b;
      mbFlatten("", diffBlob(repo, ctx, was->second->blob), a);
      mbFlatten("", diffBlob(repo, ctx, no.blob), b);
      std::set<std::string> paths;
      // Collects paths that are gone or changed, then those that are new. The set removes
      // duplicates and fixes the order, so the same fields are shown each time when the limit cuts
      // the list.
      for (const auto& [p, v] : a) {
        auto o = b.find(p);
        if (o == b.end() || o->second != v) paths.insert(p);
      }
      for (const auto& [p, v] : b) {
        if (!a.count(p)) paths.insert(p);
      }
      mbObjDiff od{no.id, no.name, {}};
      size_t n = 0;
      for (const std::string& p : paths) {
        if (n++ == kDiffFields) break;
        auto ov = a.find(p);
        auto nv = b.find(p);
        // An empty text means that the path is missing on that side; a stored empty text shows as
        // two quotation marks, because the values are JSON.
        od.Fields.push_back({p, diffCut(ov == a.end() ? "" : ov->second),
                             diffCut(nv == b.end() ? "" : nv->second)});
      }
      // With 75 differing paths the first 60 are listed, followed by one row that reads "… 15
      // weitere Felder" and has no values.
      if (paths.size() > kDiffFields) {
        od.Fields.push_back(
            {fmt::format("… {} weitere Felder", paths.size() - kDiffFields), "", ""});
      }
      d.Changed.push_back(std::move(od));
    }
    for (const DiffObj& o : oa.objects) {
      if (!newIDs.count(o.id)) d.Removed.push_back({o.id, o.name, {}});
    }
    if (d.Added.empty() && d.Removed.empty() && d.Changed.empty()) continue;
    // Added up only for areas with a difference, so `counts` stays empty when nothing differs;
    // otherwise all three keys are there, some perhaps 0.
    out.counts["added"] += int64_t(d.Added.size());
    out.counts["removed"] += int64_t(d.Removed.size());
    out.counts["changed"] += int64_t(d.Changed.size());
    out.areas.push_back(std::move(d));
  }
  return out;
}

// The areas that can be written back. An empty Create path rules out a copy, as for groups, and an
// empty Patch path rules out overwriting, as for the settings catalog. Strip names the keys to
// take out of the payload, and Perm is the right shown in the preview and used to explain a failed
// write.
const std::map<std::string, mbRestoreSpec>& mbRestorable() {
  static const std::map<std::string, mbRestoreSpec> kSpecs = {
      {"entra.conditionalAccess",
       {"/identity/conditionalAccess/policies",
        "/identity/conditionalAccess/policies/{id}",
        false,
        {},
        "Policy.ReadWrite.ConditionalAccess"}},
      {"entra.namedLocations",
       {"/identity/conditionalAccess/namedLocations",
        "/identity/conditionalAccess/namedLocations/{id}",
        false,
        {},
        "Policy.ReadWrite.ConditionalAccess"}},
      {"entra.groups",
       {"",
        "/groups/{id}",
        false,
        {"_members", "_owners", "mail", "createdDateTime", "resourceProvisioningOptions",
         "membershipRuleProcessingState", "groupTypes", "mailEnabled", "securityEnabled",
         "isAssignableToRole"},
        "Group.ReadWrite.All"}},
      {"intune.deviceConfigurations",
       {"/deviceManagement/deviceConfigurations",
        "/deviceManagement/deviceConfigurations/{id}",
        true,
        {"assignments"},
        "DeviceManagementConfiguration.ReadWrite.All"}},
      {"intune.compliancePolicies",
       {"/deviceManagement/deviceCompliancePolicies",
        "/deviceManagement/deviceCompliancePolicies/{id}",
        true,
        {"assignments"},
        "DeviceManagementConfiguration.ReadWrite.All"}},
      {"intune.settingsCatalog",
       {"/deviceManagement/configurationPolicies",
        "",
        true,
        {"assignments", "settingCount", "creationSource", "isAssigned"},
        "DeviceManagementConfiguration.ReadWrite.All"}},
      {"intune.scripts",
       {"/deviceManagement/deviceManagementScripts",
        "/deviceManagement/deviceManagementScripts/{id}",
        true,
        {"assignments"},
        "DeviceManagementScripts.ReadWrite.All"}},
      {"intune.remediations",
       {"/deviceManagement/deviceHealthScripts",
        "/deviceManagement/deviceHealthScripts/{id}",
        true,
        {"assignments", "isGlobalScript", "highestAvailableVersion"},
        "DeviceManagementScripts.ReadWrite.All"}},
      {"intune.appProtectionIOS",
       {"/deviceAppManagement/iosManagedAppProtections",
        "/deviceAppManagement/iosManagedAppProtections/{id}",
        false,
        {"assignments", "apps", "deployedAppCount", "isAssigned"},
        "DeviceManagementApps.ReadWrite.All"}},
      {"intune.appProtectionAndroid",
       {"/deviceAppManagement/androidManagedAppProtections",
        "/deviceAppManagement/androidManagedAppProtections/{id}",
        false,
        {"assignments", "apps", "deployedAppCount", "isAssigned"},
        "DeviceManagementApps.ReadWrite.All"}},
  };
  return kSpecs;
}

// Throws before building anything when the area is not in the table, or the mode is unknown or has
// no path there; mbApiConfig answers this with a 400. `now` only supplies the date in the name of
// a copy.
mbRestorePayloadResult mbRestorePayload(std::string_view area, const Json& obj,
                                        std::string_view mode, const Time& now) {
  const auto& specs = mbRestorable();
  auto found = specs.find(std::string(area));
  if (found == specs.end()) {
    throw Error(
        "für diesen Bereich ist keine gezielte Wiederherstellung vorgesehen (nur "
        "Vergleich/Nachweis)");
  }
  const mbRestoreSpec& spec = found->second;
  // Any other mode would be sent as a creation without its name mark.
  if (mode != "copy" && mode != "overwrite") {
    throw Error(fmt::format("unbekannter Modus {} (copy oder overwrite)", goQuote(mode)));
  }
  if (mode == "copy" && spec.Create.empty()) {
    throw Error("dieser Bereich kann nur überschrieben werden (keine Kopie möglich)");
  }
  if (mode == "overwrite" && spec.Patch.empty()) {
    throw Error("dieser Bereich kann nur als Kopie angelegt werden");
  }
  // Taken out for each area, in addition to its own Strip list. For an overwrite the id travels in
  // the path instead.
  static const std::set<std::string> kGeneral = {"id", "createdDateTime", "lastModifiedDateTime",
                                                 "version", "supportsScopeTags"};
  Json payload = Json::object();
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      // Keys with a leading underscore were added by the backup, such as "_fehler", and are not
      // properties that Graph knows.
      if (k.starts_with('_') || kGeneral.count(k) || k.ends_with("@odata.context")) continue;
      if (k == "deviceManagementApplicabilityRuleOsEdition" && it.value().is_null()) continue;
      payload[k] = it.value();
    }
  }
  for (const std::string& k : spec.Strip) payload.erase(k);
  if (area == "intune.settingsCatalog") {
    if (auto s = payload.find("settings"); s != payload.end() && s->is_array()) {
      // The ids of the entries go as the policy's own id does: this area has no Patch path, so the
      // policy is always created anew.
      for (Json& e : *s) {
        if (e.is_object()) e.erase("id");
      }
    }
  }
  // Applies to both modes and replaces the stored state: a policy that was enforced comes back as
  // report-only, so a restore alone cannot lock users out. Someone has to enable it afterwards.
  if (area == "entra.conditionalAccess") payload["state"] = "enabledForReportingButNotEnforced";
  if (mode == "copy") {
    // Marks only the first non-empty name, so that the copy can be told from the original: "VPN"
    // becomes "VPN (wiederhergestellt …)" with the date of `now`. If displayName is missing or
    // empty, name is marked instead.
    for (const char* k : {"displayName", "name"}) {
      auto n = payload.find(k);
      if (n == payload.end() || !n->is_string() || n->get<std::string>().empty()) continue;
      *n = n->get<std::string>() + " (wiederhergestellt " + localDateDE(now) + ")";
      break;
    }
  }
  std::string line;
  if (mode == "overwrite") {
    // Read from the stored object, because the payload no longer has an id.
    const Json* id = obj.is_object() ? exactMember(obj, "id") : nullptr;
    // A stored id goes into the path as one segment: it must not reach another object.
    line = "PATCH " + replaceAll(spec.Patch, "{id}", pathEscape(id ? diffIDText(*id) : ""));
  } else {
    line = "POST " + spec.Create;
  }
  // Puts the API version in front of the path: "PATCH /groups/42" becomes "PATCH v1.0/groups/42".
  // Only the first match is replaced, which is the one right after the method; mbApiConfig splits
  // the line at that same blank.
  if (const size_t at = line.find(" /"); at != std::string::npos) {
    line.replace(at, 2, spec.Beta ? " beta/" : " v1.0/");
  }
  return {std::move(payload), std::move(line)};
}

}  // namespace pelkar
