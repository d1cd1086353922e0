// The Intune families: managed devices with their remote actions, mobile apps, the three
// policy collections and the printer-inventory script. Each family decides in a fixed order,
// which fixes the error that wins when a request is wrong in several ways.

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/core/rng.h"
#include "m365sim/graph/baseline.h"
#include "m365sim/graph/intune.h"
#include "platform/printers.h"

namespace pelkar {

namespace {

// Unlike its namesake in the groups code, this returns the array and leaves the envelope and
// status to the caller.
Json publicList(const simList& list) {
  Json out = Json::array();
  for (const Json& e : list) out.push_back(publicCopy(e));
  return out;
}

// Returns the first match or nullptr. The pointer refers into the list itself, so changes through
// it are stored; it must not be kept across an insertion or removal.
Json* findById(simList& list, std::string_view id) {
  for (Json& e : list) {
    if (js(e, "id") == id) return &e;
  }
  return nullptr;
}

// --- Managed devices ---

Json protectionState(const Json& d) {
  // The whole state hangs on complianceState: any value other than exactly "compliant" turns the
  // firewall and real-time flags off and marks the signatures overdue. A sync that makes the
  // device compliant thus changes this answer as well.
  const bool ok = js(d, "complianceState") == "compliant";
  return Json{{"malwareProtectionEnabled", true},
              {"realTimeProtectionEnabled", ok},
              {"networkInspectionSystemEnabled", ok},
              {"firewallEnabled", ok},
              {"signatureUpdateOverdue", !ok},
              {"deviceState", ok ? "clean" : "fullScanRequired"},
              {"antiMalwareVersion", "4.18.25090.6"},
              {"engineVersion", "1.1.25080.3"},
              {"quickScanOverdue", false}};
}

// Lists the policies for the device's own platform. With `compliance` set, the state follows the
// device's complianceState; for configuration policies it is "compliant" in each row, whatever the
// device looks like.
Json policyStates(const simTenant& t, const Json& d, bool compliance) {
  const std::string os = js(d, "operatingSystem");
  const bool ok = js(d, "complianceState") == "compliant";
  Json out = Json::array();
  for (const Json& p : t.Policies) {
    const std::string kind = js(p, "_kind");
    // Catalog policies are reported together with the classic configurations, since both are
    // configuration rather than compliance.
    const bool taken = compliance ? kind == "compliance" : kind == "config" || kind == "catalog";
    if (!taken || js(p, "_platform") != os) continue;
    const auto settings = p.find("_settings");
    out.push_back(Json{
        {"id", js(p, "id")},
        {"displayName", simMember(p, "displayName")},
        {"version", 1},
        {"platformType", toLower(os)},
        {"state", !compliance || ok ? "compliant" : "nonCompliant"},
        {"settingCount", settings != p.end() && settings->is_array() ? settings->size() : 0},
    });
  }
  return out;
}

// The policy pass of a sync: any policy that encrypts or demands compliance brings the device
// into line; nothing here takes compliance or encryption away.
void syncPolicies(const simTenant& t, Json& d) {
  // Neither platform nor assignments of a policy are looked at; the caller limits this pass to
  // Windows devices. Effects add up over the loop, so the order of the policies does not matter.
  for (const Json& p : t.Policies) {
    // A missing key yields null, which differs from true, so only a real JSON true counts.
    const bool encrypts = p.value("bitLockerEncryptDevice", Json()) == Json(true);
    // The display name alone is enough to encrypt, in any letter case: "BitLocker Standard" sets
    // isEncrypted. It does not make the device compliant by itself, whereas the encryption flag
    // does both.
    if (encrypts || toLower(js(p, "displayName")).find("bitlocker") != std::string::npos) {
      d["isEncrypted"] = true;
    }
    if (js(p, "@odata.type").find("windows10CompliancePolicy") != std::string::npos || encrypts ||
        p.value("defenderRequireRealTimeMonitoring", Json()) == Json(true)) {
      d["complianceState"] = "compliant";
    }
  }
}

// The actions accepted by graphManagedDevices. Those without a branch of their own there, such as
// rebootNow, only leave an entry in the device's `_actions` log.
constexpr std::array<std::string_view, 10> kActions{"wipe",
                                                    "retire",
                                                    "syncDevice",
                                                    "setDeviceName",
                                                    "rebootNow",
                                                    "remoteLock",
                                                    "locateDevice",
                                                    "cleanWindowsDevice",
                                                    "windowsDefenderScan",
                                                    "windowsDefenderUpdateSignatures"};

}  // namespace

// The device is looked up before the rest of the path is judged, so an unknown device with an
// unknown action gives 404, not 400. Reads of sub-resources come next, and what remains must be a
// POST with four segments.
void graphManagedDevices(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                         const std::string& path, const simSegments& segs, const Json& body) {
  if (segs.size() == 2) {
    // Public copies are made first and then paged, 25 to a page, so page() is not handed the
    // stored form.
    simList list;
    for (const Json& d : t.Devices) list.push_back(publicCopy(d));
    return page(w, r, list, 25);
  }
  Json* d = findById(t.Devices, segs[2]);
  if (!d) return simError(w, 404, "ResourceNotFound", "Device not found");
  if (segs.size() == 3 && r.method() == "GET") return simJSON(w, 200, publicCopy(*d));
  if (segs.size() == 4 && segs[3] == "detectedApps") {
    // Detected apps are kept apart from the device, keyed by its id; a device without an entry
    // gets an empty list rather than an error.
    const auto it = t.Detected.find(segs[2]);
    return simJSON(w, 200,
                   Json{{"value", it == t.Detected.end() ? Json::array() : Json(it->second)}});
  }
  if (segs.size() == 4 && segs[3] == "windowsProtectionState") {
    return simJSON(w, 200, protectionState(*d));
  }
  if (segs.size() == 4 && r.method() == "GET" &&
      (segs[3] == "deviceCompliancePolicyStates" || segs[3] == "deviceConfigurationStates")) {
    return simJSON(w, 200,
                   Json{{"value", policyStates(t, *d, segs[3] == "deviceCompliancePolicyStates")}});
  }
  // From here on the request is known to be an action, so segs[3] exists and can be checked
  // against kActions.
  if (segs.size() != 4 || r.method() != "POST") return simNotSimulated(w, r, path);

  const std::string& action = segs[3];
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return simError(w, 400, "BadRequest", "Aktion nicht simuliert: " + action);
  }
  // Taken once, so that a sync's lastSyncDateTime and its log entry carry the same time.
  const std::string now = simNow(sim);
  if (action == "wipe") {
    (*d)["managementState"] = "wipePending";
  } else if (action == "retire") {
    (*d)["managementState"] = "retirePending";
  } else if (action == "syncDevice") {
    (*d)["lastSyncDateTime"] = now;
    // Other systems only get the new sync time; their compliance and encryption stay untouched.
    if (js(*d, "operatingSystem") == "Windows") syncPolicies(t, *d);
  } else if (action == "setDeviceName") {
    (*d)["deviceName"] = js(body, "deviceName");
  }
  // value() returns a copy, so the extended log has to be written back below. A missing or
  // non-array log starts afresh.
  Json log = d->value("_actions", Json());
  if (!log.is_array()) log = Json::array();
  // With sim.raw empty the entry records null instead of the parsed body.
  log.push_back(
      Json{{"action", action}, {"at", now}, {"body", sim.raw.empty() ? Json(nullptr) : body}});
  (*d)["_actions"] = std::move(log);
  simNoContent(w);
}

// --- Mobile apps ---

namespace {

// A type added here can be created at once, but createApp and assignApp hold the extra rules for
// single types: the package id for winGet and the onboarding for Defender on macOS.
bool supportedAppType(std::string_view type) {
  return type == "#microsoft.graph.winGetApp" || type == "#microsoft.graph.webApp" ||
         type == "#microsoft.graph.macOSMicrosoftDefenderApp";
}

// The counters are doubles, matching the double that assignApp writes for the pending installs.
Json zeroSummary() {
  return Json{{"installedDeviceCount", 0.0},
              {"failedDeviceCount", 0.0},
              {"pendingInstallDeviceCount", 0.0},
              {"notInstalledDeviceCount", 0.0},
              {"notApplicableDeviceCount", 0.0}};
}

// The elements of the list `key` of the body; false when one of them is no object.
bool objectList(const Json& body, std::string_view key, std::vector<const Json*>& out) {
  // A missing or non-array list counts as valid and empty. The pointers collected refer into
  // `body`, which must outlive them unchanged. After false, `out` may hold the elements before the
  // bad one, so callers stop there.
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return true;
  for (const Json& e : *it) {
    if (!e.is_object()) return false;
    out.push_back(&e);
  }
  return true;
}

// The type is judged before the package id, so an unsupported app is refused for its type even if
// other fields are missing.
void createApp(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  const std::string type = js(body, "@odata.type");
  if (!supportedAppType(type)) {
    return simError(w, 400, "BadRequest", "App-Typ im Simulator nicht unterstützt: " + type);
  }
  if (type == "#microsoft.graph.winGetApp" && js(body, "packageIdentifier").empty()) {
    return simError(w, 400, "BadRequest", "packageIdentifier is required");
  }
  // The body is copied first and the server's fields are set over it, so an id, publishing state
  // or `_assignments` sent by the client does not survive. Reversing the order would let the
  // client choose them.
  Json app = body.is_object() ? body : Json::object();
  simRand ids = simRand::fromClock(3);
  const std::string now = simNow(sim);
  app["id"] = gid(ids);
  app["createdDateTime"] = now;
  app["lastModifiedDateTime"] = now;
  app["publishingState"] = "published";
  app["isAssigned"] = false;
  app["_assignments"] = Json::array();
  app["_summary"] = zeroSummary();
  // Stores a copy, which leaves `app` intact for the reply below.
  t.Apps.push_back(app);
  simJSON(w, 201, publicCopy(app));
}

// Replaces the app's assignments as a whole: an empty list removes them and clears isAssigned. The
// body is checked completely before anything changes, so a refused request leaves the app and the
// tenant as they were.
void assignApp(msSim& sim, ResponseWriter& w, simTenant& t, Json& app, const Json& body) {
  std::vector<const Json*> wanted;
  if (!objectList(body, "mobileAppAssignments", wanted)) {
    return simError(w, 400, "BadRequest", "Jede Zuweisung muss ein Objekt sein.");
  }
  // Assigning the Defender app is what triggers onboarding in the simulation; creating it has no
  // such effect.
  if (js(app, "@odata.type") == "#microsoft.graph.macOSMicrosoftDefenderApp") {
    simMacDefenderOnboard(sim, t);
  }
  Json list = Json::array();
  double pending = 0;
  for (const Json* e : wanted) {
    simRand ids = simRand::fromClock(4);
    const Json intent = simMember(*e, "intent");
    list.push_back(Json{{"id", gid(ids)}, {"intent", intent}, {"target", simMember(*e, "target")}});
    // Each required assignment adds the number of entries in t.Detected: with 12 entries, one
    // "required" and one "available" assignment give 12 pending.
    if (intent == Json("required")) pending += static_cast<double>(t.Detected.size());
  }
  // Has to precede the move on the next line, after which the list no longer tells whether it was
  // empty.
  app["isAssigned"] = !list.empty();
  app["_assignments"] = std::move(list);
  const auto summary = app.find("_summary");
  // Pending installs are only written while no device has the app installed; otherwise the
  // existing summary is kept.
  if (summary != app.end() && summary->is_object() && jf(*summary, "installedDeviceCount") == 0) {
    (*summary)["pendingInstallDeviceCount"] = pending;
  }
  simNoContent(w);
}

}  // namespace

void graphMobileApps(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                     const std::string& path, const simSegments& segs, const Json& body) {
  const std::string& method = r.method();
  if (segs.size() == 2) {
    if (method == "GET") return simJSON(w, 200, Json{{"value", publicList(t.Apps)}});
    if (method == "POST") return createApp(sim, w, t, body);
    return simError(w, 404, "ResourceNotFound", "App not found");
  }
  // An iterator is used instead of findById because erase needs one.
  const auto it = std::find_if(t.Apps.begin(), t.Apps.end(),
                               [&](const Json& a) { return js(a, "id") == segs[2]; });
  if (it == t.Apps.end()) return simError(w, 404, "ResourceNotFound", "App not found");
  // Refers to the element inside t.Apps, so assignApp changes the stored app. After the erase
  // below it dangles and must not be used.
  Json& app = *it;
  if (segs.size() == 3) {
    if (method == "DELETE") {
      t.Apps.erase(it);
      return simNoContent(w);
    }
    return simJSON(w, 200, publicCopy(app));
  }
  const std::string& sub = segs[3];
  if (sub == "assignments") return simJSON(w, 200, Json{{"value", simMember(app, "_assignments")}});
  if (sub == "installSummary") return simJSON(w, 200, simMember(app, "_summary"));
  if (sub == "assign" && method == "POST") return assignApp(sim, w, t, app, body);
  // Answering success here would report work the simulator never did.
  simNotSimulated(w, r, path);
}

// --- Policies ---

namespace {

// Every name other than the two tested maps to "catalog", so a new collection routed here needs
// its own line.
std::string_view kindOf(std::string_view collection) {
  if (collection == "deviceConfigurations") return "config";
  if (collection == "deviceCompliancePolicies") return "compliance";
  return "catalog";
}

// Counts from the stored policy; a `_settings` that is missing or no array gives 0.
size_t settingCount(const Json& p) {
  const auto s = p.find("_settings");
  return s != p.end() && s->is_array() ? s->size() : 0;
}

// Turns stored display texts into setting instances by cutting at the first ": ". "Firewall: on"
// gives definition "Firewall" and value "on", while "A: b: c" gives "A" and "b: c". Without a
// separator the whole text serves as both.
Json settingInstances(const Json& p) {
  Json out = Json::array();
  const auto s = p.find("_settings");
  if (s == p.end() || !s->is_array()) return out;
  for (size_t i = 0; i < s->size(); ++i) {
    const Json& e = (*s)[i];
    // An entry that is no string is turned into JSON text first, so the cut works on it too;
    // `_display` keeps the original entry.
    const std::string text = e.is_string() ? e.get<std::string>() : toJson(e);
    const size_t cut = text.find(": ");
    const std::string def = text.substr(0, cut);
    const std::string value = cut == std::string::npos ? text : text.substr(cut + 2);
    out.push_back(Json{
        {"id", std::to_string(i)},
        {"settingInstance",
         {{"settingDefinitionId", def}, {"simpleSettingValue", {{"value", value}}}}},
        {"_display", e},
    });
  }
  return out;
}

}  // namespace

void graphPolicies(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                   const simSegments& segs, const Json& body) {
  // One handler serves the three collections; the kind derived here selects which stored policies
  // the collection request lists.
  const std::string_view kind = kindOf(segs[1]);
  if (segs.size() == 2) {
    Json list = Json::array();
    for (const Json& p : t.Policies) {
      if (js(p, "_kind") != kind) continue;
      Json copy = publicCopy(p);
      // Catalog policies are given a `name`, a platform and a setting count in addition. These are
      // added to the copy, so the stored policy keeps its form.
      if (kind == "catalog") {
        copy["name"] = simMember(p, "displayName");
        copy["platforms"] = "windows10";
        copy["settingCount"] = settingCount(p);
      }
      list.push_back(std::move(copy));
    }
    return simJSON(w, 200, Json{{"value", std::move(list)}});
  }
  Json* p = findById(t.Policies, segs[2]);
  if (!p) return simError(w, 404, "ResourceNotFound", "Policy not found");
  if (segs.size() == 3) return simJSON(w, 200, publicCopy(*p));
  const std::string& sub = segs[3];
  if (sub == "assign") {
    // The new list replaces the old one once the elements have passed the check. Only the target
    // of each element is kept, with a fresh id beside it.
    std::vector<const Json*> wanted;
    if (!objectList(body, "assignments", wanted)) {
      return simError(w, 400, "BadRequest", "Jede Zuweisung muss ein Objekt sein.");
    }
    Json list = Json::array();
    for (const Json* e : wanted) {
      simRand ids = simRand::fromClock(5);
      list.push_back(Json{{"id", gid(ids)}, {"target", simMember(*e, "target")}});
    }
    (*p)["_assignments"] = list;
    return simJSON(w, 200, Json{{"value", std::move(list)}});
  }
  if (sub == "settings") return simJSON(w, 200, Json{{"value", settingInstances(*p)}});
  if (sub == "assignments") {
    // Stored as a request once sent it; a value of another type counts as no assignment.
    Json list = simMember(*p, "_assignments");
    if (!list.is_array()) list = Json::array();
    return simJSON(w, 200, Json{{"value", std::move(list)}});
  }
  if (sub == "deviceStatusOverview") {
    // A policy without a usable overview answers with an empty object, so the reader still gets an
    // object to look into.
    Json overview = simMember(*p, "_overview");
    if (!overview.is_object()) overview = Json::object();
    return simJSON(w, 200, overview);
  }
  // Answering success here would report work the simulator never did.
  simNotSimulated(w, r, path);
}

// --- The printer-inventory script ---

namespace {

constexpr std::string_view kScriptId = "dhs-printer-inventory";

// Decides for graphHealthScripts whether the script exists in a tenant; the two tenants named here
// have none.
bool hasPrinterScript(const simTenant& t) {
  return t.ID != demo::kPractice.tenantId && t.ID != demo::kProviderTenantId;
}

// Built anew per request from the embedded script text. The content goes out as Base64, the form
// in which Graph carries script bodies.
Json scriptObject() {
  return Json{{"id", kScriptId},
              {"displayName", "Pelkar – Drucker-Inventar"},
              {"publisher", "Pelkar"},
              {"runAsAccount", "system"},
              {"runAs32Bit", false},
              {"enforceSignatureCheck", false},
              {"detectionScriptContent", base64Encode(printerScript)}};
}

// An unknown tenant gives an empty view, which simPrinterOutput passes on as the organisation.
std::string_view orgOfTenant(std::string_view tenantId) {
  for (const demo::Customer* c : {&demo::kBakery, &demo::kLawFirm, &demo::kPractice}) {
    if (c->tenantId == tenantId) return c->orgId;
  }
  return {};
}

}  // namespace

// Builds the text a device's script run would report, from three sources: the printers of the
// tenant's organisation, plus two extras that depend on the device name alone. No stored device is
// needed, only tenant id and name.
std::string simPrinterOutput(std::string_view tenantId, std::string_view deviceName) {
  std::vector<intunePrinter> list;
  const std::string_view org = orgOfTenant(tenantId);
  for (const demo::ReportedPrinter& r : demo::demoPrintersForOrg(org, false)) {
    const demo::Printer& p = *r.row;
    list.push_back(intunePrinter{std::string(p.name), std::string(p.driver), std::string(p.port),
                                 std::string(p.ip), false, "", p.isDefault, "Local"});
  }
  // A case-sensitive match anywhere in the name: "X-KASSE-01" gets the receipt printer,
  // "x-kasse-01" does not.
  if (deviceName.find("KASSE") != std::string_view::npos) {
    list.push_back(intunePrinter{"EPSON TM-m30III Receipt", "EPSON TM-m30III Receipt6", "USB001",
                                 "", false, "", false, "Local"});
  }
  // Matches by prefix, so a longer name that continues after "-NB-02" gets this printer too.
  if (deviceName.starts_with(std::string(demo::kLawFirm.key) + "-NB-02")) {
    list.push_back(intunePrinter{"Kyocera ECOSYS P2040dn (Sekretariat)",
                                 "Kyocera Classic Universal PCL6", "IP_192.168.10.51",
                                 "192.168.10.51", false, "", false, "Local"});
  }
  // A device without printers reports the text null, not an empty array, so whoever parses the
  // output has to accept both null and a list.
  if (list.empty()) return "null";
  return intunePrintersJson(list);
}

void graphHealthScripts(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string& path,
                        const simSegments& segs, const Json&) {
  // The collection is answered even without the script, as an empty list; deeper paths then give
  // 404 before their form is examined.
  const bool has = hasPrinterScript(t);
  if (segs.size() == 2) {
    return simJSON(w, 200, Json{{"value", has ? Json::array({scriptObject()}) : Json::array()}});
  }
  if (!has) return simError(w, 404, "ResourceNotFound", "Script not found");
  if (segs.size() < 4 || segs[3] != "deviceRunStates") {
    return simError(w, 400, "BadRequest", "Nicht simuliert: " + path);
  }
  Json states = Json::array();
  for (const Json& d : t.Devices) {
    // Only Windows devices have a run state, in line with the Windows printer script.
    if (js(d, "operatingSystem") != "Windows") continue;
    // The id joins script and device: device "42" gives "dhs-printer-inventory:42". The output is
    // computed from the current device name, so a setDeviceName action can change which printers
    // are reported.
    states.push_back(Json{
        {"id", std::string(kScriptId) + ":" + js(d, "id")},
        {"detectionState", "success"},
        {"lastStateUpdateDateTime", simMember(d, "lastSyncDateTime")},
        {"preRemediationDetectionScriptOutput", simPrinterOutput(t.ID, js(d, "deviceName"))},
        {"managedDevice", {{"id", simMember(d, "id")}, {"deviceName", simMember(d, "deviceName")}}},
    });
  }
  simJSON(w, 200, Json{{"value", std::move(states)}});
}

}  // namespace pelkar
