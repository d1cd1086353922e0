// Read-only families: BitLocker recovery keys, LAPS passwords, service health, and the
// Defender XDR alerts, incidents and secure score.

#include <re2/re2.h>

#include <array>

#include "base/encoding.h"
#include "base/msgraph.h"
#include "m365sim/core/tables.h"
#include "m365sim/graph/intune.h"

namespace pelkar {

namespace {

// Counts in whole seconds of Unix time, 86400 to the day, so the result moves with the simulator's
// clock and carries no fraction.
std::string before(const msSim& sim, int64_t days) {
  return formatRFC3339(Time::fromUnix(sim.now().sec - days * 86400));
}

Json publicList(const simList& list) {
  Json out = Json::array();
  for (const Json& e : list) out.push_back(publicCopy(e));
  return out;
}

}  // namespace

// Three segments list the keys of one device, a fourth reads a single key. The list leaves out the
// key itself, so a client has to make the second call to get it.
void graphRecoveryKeys(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                       const std::string& path, const simSegments& segs, const Json&) {
  if (segs.size() < 3 || segs[2] != "recoveryKeys") return simNotSimulated(w, r, path);
  if (segs.size() == 3) {
    Json list = Json::array();
    std::string property, device;
    // The device id is the second capture of the filter; the property name is captured but not
    // compared. Without a matching filter, or for a device that has no stored key, the answer is
    // an empty list with status 200.
    if (RE2::PartialMatch(r.query("$filter"), reFilterEq(), &property, &device) &&
        t.BitLocker.contains(device)) {
      list.push_back(Json{{"id", "bl-" + device},
                          {"deviceId", device},
                          {"volumeType", "1"},
                          {"createdDateTime", before(sim, 90)}});
    }
    return simJSON(w, 200, Json{{"value", std::move(list)}});
  }
  const std::string& keyId = segs[3];
  // Undoes the "bl-" that the list puts in front of the device id: "bl-d1" finds the key of "d1".
  // A bare device id works as well, and the answer repeats the id in the form it was asked for.
  const std::string device = keyId.starts_with("bl-") ? keyId.substr(3) : keyId;
  const auto it = t.BitLocker.find(device);
  if (it == t.BitLocker.end()) return simError(w, 404, "notFound", "Recovery key not found");
  simJSON(w, 200,
          Json{{"id", keyId}, {"deviceId", device}, {"volumeType", "1"}, {"key", it->second}});
}

void graphLocalCredentials(msSim& sim, ResponseWriter& w, Request& r, simTenant& t,
                           const std::string& path, const simSegments& segs, const Json&) {
  if (segs.size() != 3) return simNotSimulated(w, r, path);
  const auto it = t.LAPS.find(segs[2]);
  if (it == t.LAPS.end()) {
    return simError(w, 404, "notFound", "Für dieses Gerät ist kein LAPS-Kennwort gesichert.");
  }
  // The tenant holds the password as it is, and it is encoded on the way out. The backup time is
  // seven days before the current request, not a stored date.
  simJSON(w, 200,
          Json{{"id", segs[2]},
               {"deviceName", ""},
               {"credentials", Json::array({Json{{"accountName", "Administrator"},
                                                 {"accountSid", "S-1-5-21-0-0-0-500"},
                                                 {"backupDateTime", before(sim, 7)},
                                                 {"passwordBase64", base64Encode(it->second)}}})}});
}

void graphServiceHealth(msSim&, ResponseWriter& w, Request& r, simTenant& t,
                        const std::string& path, const simSegments& segs, const Json&) {
  const std::string sub = segs.size() >= 3 ? segs[2] : std::string();
  if (sub == "issues") return simJSON(w, 200, Json{{"value", publicList(t.Issues)}});
  if (sub != "healthOverviews") return simNotSimulated(w, r, path);
  static constexpr std::array<std::string_view, 9> kServices{
      "Exchange Online",       "Microsoft Teams",        "SharePoint Online",
      "OneDrive for Business", "Microsoft Intune",       "Microsoft Entra",
      "Microsoft 365 apps",    "Microsoft Defender XDR", "Microsoft 365 suite"};
  // std::less<> lets the lookup below use the string_view service names without building a string
  // for each.
  std::map<std::string, std::string, std::less<>> status;
  for (const Json& i : t.Issues) {
    // An issue without isResolved reads as null and so counts as open. If a service has several
    // open issues, the last one in the tenant's list sets its status.
    if (i.value("isResolved", Json()) == Json(true)) continue;
    status[js(i, "service")] = js(i, "status");
  }
  Json list = Json::array();
  for (std::string_view s : kServices) {
    const auto it = status.find(s);
    // A service with no open issue, or whose issue carries no status, is reported as operational.
    // An issue whose service name is not spelled exactly as in kServices has no effect here.
    const std::string st =
        it == status.end() || it->second.empty() ? "serviceOperational" : it->second;
    list.push_back(Json{{"id", s}, {"service", s}, {"status", st}});
  }
  simJSON(w, 200, Json{{"value", std::move(list)}});
}

// Reads segs[1] without a size check, so the caller has to pass at least two segments. Whatever is
// neither alerts_v2 nor incidents is answered with the secure score.
void graphSecurity(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string&,
                   const simSegments& segs, const Json&) {
  if (segs[1] == "alerts_v2") {
    simList list;
    for (const Json& a : t.XdrAlerts) list.push_back(publicCopy(a));
    return page(w, r, list, 50);
  }
  if (segs[1] == "incidents") return simJSON(w, 200, Json{{"value", publicList(t.XdrIncidents)}});
  // A Graph list holds no null entries: a tenant without a score lists none.
  Json scores = Json::array();
  // An empty object counts as no score, just like null.
  if (!t.Score.is_null() && !(t.Score.is_object() && t.Score.empty())) scores.push_back(t.Score);
  simJSON(w, 200, Json{{"value", std::move(scores)}});
}

}  // namespace pelkar
