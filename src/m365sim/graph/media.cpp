// The Graph routes around device control: the advanced-hunting query for USB events over two
// static tables, device configurations by id, reusable settings, and the device-control side
// of catalog policies. Client bodies never write the simulator's own "_" keys, and every
// stored value is read with its type checked, so nothing a client sends breaks a later answer.

#include <algorithm>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/cfg.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/graph/baseline.h"
#include "m365sim/graph/device_control.h"

namespace pelkar {

namespace {

// Shared by two rows of the table below, which stand for the same stick on two computers. The text
// must be identical in both, because the device query drops repeats by comparing it.
constexpr std::string_view kKingstonInstance =
    "USBSTOR\\DISK&VEN_KINGSTON&PROD_DATATRAVELER_3.0&REV_PMAP\\E0D55EA573EBF2612799&0";

}  // namespace

// Media that were mounted. The two Kingston rows share a serial and an instance path and differ in
// computer and age, which gives the queries something to merge. The last number is the age in
// hours, counted back from the time of the query.
const std::array<simUsb, 5> simUsbSeed{{
    {demo::kLawFirm.tenantId, "HARTMANN-NB-01", "4C530001221205117433", "SanDisk", "Ultra USB 3.0",
     "SANDISK", "USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA_USB_3.0&REV_1.00\\4C530001221205117433&0",
     "0781", "5581", 20},
    {demo::kLawFirm.tenantId, "HARTMANN-NB-02", "E0D55EA573EBF2612799", "Kingston",
     "DataTraveler 3.0", "KINGSTON", kKingstonInstance, "0951", "1666", 20},
    {demo::kLawFirm.tenantId, "HARTMANN-NB-03", "E0D55EA573EBF2612799", "Kingston",
     "DataTraveler 3.0", "KINGSTON", kKingstonInstance, "0951", "1666", 6},
    {demo::kPractice.tenantId, "LORENZ-EMPF", "NA8M9T2K", "Seagate", "Expansion Desk", "Backup",
     "USBSTOR\\DISK&VEN_SEAGATE&PROD_EXPANSION_DESK&REV_0915\\NA8M9T2K&0", "0BC2", "3312", 8},
    {demo::kBakery.tenantId, "BRANDT-BUERO", "0701234567AB", "Verbatim", "STORE N GO", "VERBATIM",
     "USBSTOR\\DISK&VEN_VERBATIM&PROD_STORE_N_GO&REV_PMAP\\0701234567AB&0", "18A5", "0302", 12},
}};

// Media that never show up as mounted. They are listed as connected in any case, but as denied
// only while the tenant has an assigned policy that blocks.
const std::array<simUsb, 1> simUsbBlocked{{
    {demo::kLawFirm.tenantId, "HARTMANN-NB-02", "07B3171A2C9F4E11", "Intenso", "Basic Line", "",
     "USBSTOR\\DISK&VEN_INTENSO&PROD_BASIC_LINE&REV_8.07\\07B3171A2C9F4E11&0", "1F75", "0917", 3},
}};

namespace {

// --- Hunting ---

struct Clock {
  // Read once per query, so the times in one answer are measured from the same instant and their
  // distances are exact.
  Time now;
  std::string ago(int hours) const { return formatRFC3339(now.add(std::chrono::hours(-hours))); }
};

Json schema(std::initializer_list<std::pair<std::string_view, std::string_view>> cols) {
  Json out = Json::array();
  for (const auto& [name, type] : cols) out.push_back(Json{{"name", name}, {"type", type}});
  return out;
}

// For example, Kingston DataTraveler 3.0 USB Device.
std::string mediaName(const simUsb& u) {
  return std::string(u.vendor) + " " + std::string(u.product) + " USB Device";
}

// A JSON list as text, so its backslashes appear doubled.
std::string vendorIds(const simUsb& u) {
  // The SanDisk row gives ["USBSTOR\\DISKSANDISK","USB\\VID_0781&PID_5581"]. The value is one
  // string holding a list, not a JSON array, so a client has to parse it a second time.
  return "[\"USBSTOR\\\\DISK" + toUpper(u.vendor) + "\",\"USB\\\\VID_" + std::string(u.vid) +
         "&PID_" + std::string(u.pid) + "\"]";
}

// Searches a value of any depth for a text containing the deny marker. Iterating an object visits
// its values, so a key of that name does not count; numbers, booleans and null yield false.
bool holdsDeny(const Json& v) {
  if (v.is_string())
    return v.get_ref<const std::string&>().find("entry_type_deny") != std::string::npos;
  if (v.is_array() || v.is_object()) {
    for (const Json& e : v) {
      if (holdsDeny(e)) return true;
    }
  }
  return false;
}

// Decides whether denied media are reported. A policy must have the device-control name, be
// assigned and hold a deny entry in "_raw"; catalogPolicy changes all three, so editing or
// unassigning the policy takes effect on the next query.
bool blocking(const simTenant& t) {
  for (const Json& p : t.Policies) {
    if (!p.is_object() || js(p, "displayName") != kDCPolicyName) continue;
    // Comparing JSON values accepts only a real true. A missing key, null or the text "true"
    // counts as not assigned, and no conversion can throw.
    if (p.value("isAssigned", Json()) != Json(true)) continue;
    const auto raw = p.find("_raw");
    if (raw != p.end() && holdsDeny(*raw)) return true;
  }
  return false;
}

// The query is not parsed: the action name found in its text selects one of three fixed answers,
// tested in the order written, so a query naming two actions gets the first. Filters or limits in
// the text have no effect.
void hunting(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  const std::string q = js(body, "Query");
  const Clock c{sim.now().utc().truncateToSeconds()};
  Json rows = Json::array();
  Json cols;
  if (q.find("UsbDriveMounted") != std::string::npos) {
    cols = schema({{"SerialNumber", "String"},
                   {"Manufacturer", "String"},
                   {"ProductName", "String"},
                   {"Volume", "String"},
                   {"FirstSeen", "DateTime"},
                   {"LastSeen", "DateTime"},
                   {"Devices", "Dynamic"}});
    for (const simUsb& u : simUsbSeed) {
      if (u.tenant != t.ID) continue;
      // Rows are merged by serial number. The Kingston stick gives one row whose Devices list
      // holds HARTMANN-NB-02 and HARTMANN-NB-03.
      auto same = std::find_if(rows.begin(), rows.end(),
                               [&](const Json& r) { return js(r, "SerialNumber") == u.serial; });
      if (same != rows.end()) {
        (*same)["Devices"].push_back(u.device);
        continue;
      }
      // The first sighting is set 72 hours before the last: an age of 20 gives 92 and 20 hours
      // ago.
      rows.push_back(Json{{"SerialNumber", u.serial},
                          {"Manufacturer", u.vendor},
                          {"ProductName", u.product},
                          {"Volume", u.label},
                          {"FirstSeen", c.ago(u.ageH + 72)},
                          {"LastSeen", c.ago(u.ageH)},
                          {"Devices", Json::array({u.device})}});
    }
  } else if (q.find("PnpDeviceConnected") != std::string::npos) {
    cols = schema({{"DeviceId", "String"},
                   {"DeviceDescription", "String"},
                   {"VendorIds", "String"},
                   {"LastSeen", "DateTime"}});
    // The views point into the static tables, so they stay valid for the whole loop.
    std::vector<std::string_view> seen;
    auto add = [&](const simUsb& u) {
      if (u.tenant != t.ID || std::find(seen.begin(), seen.end(), u.instance) != seen.end()) return;
      seen.push_back(u.instance);
      rows.push_back(Json{{"DeviceId", u.instance},
                          {"DeviceDescription", mediaName(u)},
                          {"VendorIds", vendorIds(u)},
                          {"LastSeen", c.ago(u.ageH)}});
    };
    // Both tables pass through the same repeat check. For the law firm this makes three rows:
    // SanDisk, Kingston once, and Intenso.
    for (const simUsb& u : simUsbSeed) add(u);
    for (const simUsb& u : simUsbBlocked) add(u);
  } else if (q.find("RemovableStoragePolicyTriggered") != std::string::npos) {
    cols = schema({{"SerialNumber", "String"},
                   {"InstancePath", "String"},
                   {"MediaName", "String"},
                   {"VendorId", "String"},
                   {"ProductId", "String"},
                   {"FirstSeen", "DateTime"},
                   {"LastSeen", "DateTime"},
                   {"Devices", "Dynamic"},
                   {"Verdicts", "Dynamic"}});
    // Without a blocking policy the answer is still a 200 with the full schema and no rows, so a
    // client can tell "nothing denied" from a failed query.
    if (blocking(t)) {
      for (const simUsb& u : simUsbBlocked) {
        if (u.tenant != t.ID) continue;
        rows.push_back(Json{{"SerialNumber", u.serial},
                            {"InstancePath", u.instance},
                            {"MediaName", mediaName(u)},
                            {"VendorId", u.vid},
                            {"ProductId", u.pid},
                            {"FirstSeen", c.ago(u.ageH + 2)},
                            {"LastSeen", c.ago(u.ageH)},
                            {"Devices", Json::array({u.device})},
                            {"Verdicts", Json::array({"Deny"})}});
      }
    }
  } else {
    return simError(w, 400, "BadRequest", "Abfrage im Simulator nicht verfügbar");
  }
  simJSON(w, 200, Json{{"schema", std::move(cols)}, {"results", std::move(rows)}});
}

// --- Policies ---

simList::iterator policyById(simTenant& t, std::string_view id) {
  // Returns an iterator, so callers can erase the entry as well as change it. The type check comes
  // first because js needs an object to read from.
  return std::find_if(t.Policies.begin(), t.Policies.end(),
                      [&](const Json& p) { return p.is_object() && js(p, "id") == id; });
}

// Reached only for PATCH and DELETE, so whatever is not a DELETE is treated as a PATCH.
void deviceConfiguration(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                         const std::string& id, const Json& body) {
  const auto it = policyById(t, id);
  if (it == t.Policies.end()) return simError(w, 404, "ResourceNotFound", "Policy not found");
  if (r.method() == "DELETE") {
    t.Policies.erase(it);
    return simNoContent(w);
  }
  // The allow list's approval rewrites "description" this way; a changed "id" is taken as sent.
  const Json fields = publicCopy(body);
  // The merge is shallow: a nested object in the body replaces the stored one whole, and keys the
  // body leaves out stay. The time stamp is set afterwards, so one sent by the client does not
  // survive.
  for (const auto& [key, value] : fields.items()) (*it)[key] = value;
  (*it)["lastModifiedDateTime"] = simNow(sim);
  simNoContent(w);
}

// Lets an answer carry every expected field, with null where the stored object has none.
Json orNull(const Json& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() ? Json(nullptr) : *it;
}

// Every path through this method sends an answer, so it always returns true. The entries live in
// the tenant's configuration, not in the policy list.
bool reusableSettings(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                      const simSegments& segs, const Json& body) {
  simList& list = t.cfg().reusable;
  const std::string& method = r.method();
  // Two segments address the collection: POST creates an entry, and any other method lists it.
  if (segs.size() == 2) {
    if (method == "POST") {
      // The id and both time stamps are written after the copy, so values sent under those names
      // are replaced.
      Json s = publicCopy(body);
      simRand ids = simFreshRand(15);
      s["id"] = gid(ids);
      const std::string now = simNow(sim);
      s["createdDateTime"] = now;
      s["lastModifiedDateTime"] = now;
      list.push_back(s);
      simJSON(w, 201, s);
      return true;
    }
    Json out = Json::array();
    for (const Json& s : list) {
      if (!s.is_object()) continue;
      // The list shows only these four fields; the rest of a setting comes from the route with its
      // id.
      out.push_back(Json{{"id", orNull(s, "id")},
                         {"displayName", orNull(s, "displayName")},
                         {"description", orNull(s, "description")},
                         {"settingDefinitionId", orNull(s, "settingDefinitionId")}});
    }
    simJSON(w, 200, Json{{"value", std::move(out)}});
    return true;
  }
  // The loop runs to the end, so of two entries with the same id the last one is used.
  auto it = list.end();
  for (auto i = list.begin(); i != list.end(); ++i) {
    if (i->is_object() && js(*i, "id") == segs[2]) it = i;
  }
  if (it == list.end()) {
    simError(w, 404, "ResourceNotFound", "Reusable setting not found");
    return true;
  }
  if (method == "PUT" || method == "PATCH") {
    Json fields = publicCopy(body);
    // The id in the path stays in force; without this line a body could rename the entry and later
    // requests for the old id would get a 404. PUT merges like PATCH and keeps keys the body
    // leaves out.
    fields.erase("id");
    for (auto& [key, value] : fields.items()) (*it)[key] = value;
    (*it)["lastModifiedDateTime"] = simNow(sim);
    simJSON(w, 200, publicCopy(*it));
  } else if (method == "DELETE") {
    list.erase(it);
    simNoContent(w);
  } else {
    simJSON(w, 200, publicCopy(*it));
  }
  return true;
}

// Anything but an array, including a missing key, becomes an empty list, so what is stored in
// "_raw" from here is always an array.
Json settingsOf(const Json& body) {
  const auto s = body.find("settings");
  return s != body.end() && s->is_array() ? *s : Json::array();
}

void createDC(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  Json p = simDCPolicyObj(settingsOf(body));
  // The name is stored twice because the catalog calls it "name" while blocking() compares
  // "displayName".
  p["displayName"] = orNull(body, "name");
  p["name"] = orNull(body, "name");
  p["description"] = orNull(body, "description");
  // A new policy has reached no device yet: with 4 devices it starts with 4 pending and no
  // successes.
  p["_overview"] = Json{{"successCount", 0},       {"errorCount", 0},
                        {"failedCount", 0},        {"pendingCount", t.Devices.size()},
                        {"notApplicableCount", 0}, {"conflictCount", 0}};
  // The copy must be taken before the move below, which empties p.
  const Json answer = publicCopy(p);
  t.Policies.push_back(std::move(p));
  (void)sim;
  simJSON(w, 201, answer);
}

// Handles only the device-control side of catalog policies. False means nothing was written to the
// response and the caller still has to answer; true means the answer is out.
bool catalogPolicy(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                   const Json& body) {
  const std::string& method = r.method();
  if (segs.size() == 2) {
    if (method != "POST" || !simIsDC(body)) return false;
    createDC(sim, w, t, body);
    return true;
  }
  const auto it = policyById(t, segs[2]);
  if (it == t.Policies.end()) return false;
  Json& p = *it;
  if (segs.size() == 3) {
    // "_raw" marks a stored device-control policy. Such a policy accepts any PUT, even one whose
    // settings no longer look like device control; another policy is taken only if the new body
    // does.
    if (method != "PUT" || (!simIsDC(body) && !p.contains("_raw"))) return false;
    const Json raw = settingsOf(body);
    // The raw list and its flat form must change together: "_raw" feeds the settings route and
    // blocking(), and "_settings" holds the same content flattened.
    p["_raw"] = raw;
    p["_settings"] = simDCFlat(raw);
    // These keys change only if the body has them, whereas displayName below always follows the
    // body's name. A new name also ends the match in blocking().
    for (const char* key :
         {"name", "description", "templateReference", "platforms", "technologies"}) {
      if (const auto v = body.find(key); v != body.end()) p[key] = *v;
    }
    p["displayName"] = orNull(body, "name");
    p["lastModifiedDateTime"] = simNow(sim);
    simNoContent(w);
    return true;
  }
  if (segs.size() == 4 && segs[3] == "settings" && method == "GET") {
    const auto raw = p.find("_raw");
    if (raw == p.end()) return false;
    Json out = Json::array();
    if (raw->is_array()) {
      // The id is the position in the raw list, and entries that are not objects leave a gap:
      // object, number, object gives the ids 0 and 2.
      for (size_t i = 0; i < raw->size(); ++i) {
        const Json& e = (*raw)[i];
        if (!e.is_object()) continue;
        out.push_back(
            Json{{"id", std::to_string(i)}, {"settingInstance", orNull(e, "settingInstance")}});
      }
    }
    simJSON(w, 200, Json{{"value", std::move(out)}});
    return true;
  }
  if (segs.size() == 4 && segs[3] == "assign" && method == "POST") {
    // The new list replaces the old assignments completely.
    Json list = Json::array();
    if (const auto a = body.find("assignments"); a != body.end() && a->is_array()) {
      for (const Json& e : *a) {
        if (!e.is_object()) continue;
        simRand ids = simFreshRand(16);
        list.push_back(Json{{"id", gid(ids)}, {"target", orNull(e, "target")}});
      }
    }
    // An empty list unassigns the policy, and the denied media vanish from the hunting answer. The
    // list is tested and copied into the policy before it is moved into the response.
    p["isAssigned"] = !list.empty();
    p["_assignments"] = list;
    simJSON(w, 200, Json{{"value", std::move(list)}});
    return true;
  }
  return false;
}

}  // namespace

// Tries the request against the device-control routes and returns whether it was answered; on
// false the response is untouched and the caller goes on.
bool graphMedia(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json& body) {
  const std::string& method = r.method();
  if (segs.size() == 2 && segs[0] == "security" && segs[1] == "runHuntingQuery" &&
      method == "POST") {
    hunting(sim, w, t, body);
    return true;
  }
  // The length test comes first because the checks below read segs[1].
  if (segs.size() < 2 || segs[0] != "deviceManagement") return false;
  // Other methods on a configuration, such as GET, fall through to the final false.
  if (segs[1] == "deviceConfigurations" && segs.size() == 3 &&
      (method == "PATCH" || method == "DELETE")) {
    deviceConfiguration(sim, w, r, t, segs[2], body);
    return true;
  }
  if (segs[1] == "reusablePolicySettings") return reusableSettings(sim, w, r, t, segs, body);
  if (segs[1] == "configurationPolicies") return catalogPolicy(sim, w, r, t, segs, body);
  return false;
}

}  // namespace pelkar
