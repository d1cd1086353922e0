// Update rings, update profiles and the vulnerability export, all computed from the tenant's
// devices, machines and recommendations at the time of the request.

#include "m365sim/graph/patch.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/msgraph.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

// updateStates compares a device's osVersion with this as a whole string. Every other build, a
// higher one included, gets one of the pending states, so the seeded devices and this value have
// to change together.
constexpr std::string_view kLatest = "10.0.26100.6899";

// graphPatch answers for these collections and leaves other names to its caller. A name listed
// here without a branch in profiles(), such as windowsQualityUpdateProfiles, answers 200 with an
// empty list.
constexpr std::array<std::string_view, 4> kProfiles{
    "windowsFeatureUpdateProfiles", "windowsQualityUpdatePolicies", "windowsQualityUpdateProfiles",
    "windowsDriverUpdateProfiles"};

std::string daysAgo(const Time& now, int d) {
  return formatRFC3339(now.add(std::chrono::hours(-24 * d)));
}

// Puts the prefix in place of the first two characters of the tenant id, so ids differ between
// tenants but stay the same between requests: "f1" with a tenant id "ab345" gives "f1345". A
// tenant id of two characters or fewer leaves the bare prefix.
std::string profileId(std::string_view prefix, const simTenant& t) {
  return std::string(prefix) + (t.ID.size() > 2 ? t.ID.substr(2) : std::string());
}

// The dates are counted back from `now`, so they move along with the simulator's clock. A
// collection that the tenant has no profile in comes back as an empty array, not as null.
Json profiles(const simTenant& t, std::string_view p, const Time& now) {
  Json out = Json::array();
  if (p == "windowsFeatureUpdateProfiles" && t.ID != demo::kPractice.tenantId) {
    out.push_back(Json{{"id", profileId("f1", t)},
                       {"displayName", "Windows 11 25H2 – Produktiv"},
                       {"featureUpdateVersion", "Windows 11, version 25H2"},
                       {"rolloutSettings", {{"offerStartDateTimeInUTC", daysAgo(now, 20)}}},
                       {"endOfSupportDate", "2027-10-12T00:00:00Z"},
                       {"lastModifiedDateTime", daysAgo(now, 25)}});
  }
  if (p == "windowsQualityUpdatePolicies" && t.ID == demo::kLawFirm.tenantId) {
    out.push_back(Json{{"id", profileId("q1", t)},
                       {"displayName", "Qualitätsupdates – Hotpatch"},
                       {"hotpatchEnabled", true},
                       {"lastModifiedDateTime", daysAgo(now, 40)}});
  }
  if (p == "windowsDriverUpdateProfiles" && t.ID == demo::kLawFirm.tenantId) {
    out.push_back(Json{{"id", profileId("d1", t)},
                       {"displayName", "Treiber und Firmware – automatisch"},
                       {"approvalType", "automatic"},
                       {"deploymentDeferralInDays", 7},
                       {"deviceReporting", 3},
                       {"newUpdates", 2},
                       {"lastModifiedDateTime", daysAgo(now, 60)}});
  }
  return out;
}

void updateStates(ResponseWriter& w, const simTenant& t, const std::string& id) {
  const auto ring = std::find_if(t.Policies.begin(), t.Policies.end(),
                                 [&](const Json& p) { return p.is_object() && js(p, "id") == id; });
  // A policy that exists but is of another type gets the same 404 as an unknown id. The type is
  // matched by substring, so the "#microsoft.graph." part in front does not matter.
  if (ring == t.Policies.end() ||
      js(*ring, "@odata.type").find("windowsUpdateForBusiness") == std::string::npos) {
    return simError(w, 404, "ResourceNotFound", "Update-Ring nicht gefunden");
  }
  Json out = Json::array();
  for (const Json& d : t.Devices) {
    if (js(d, "operatingSystem") != "Windows") continue;
    // A Windows device that is noncompliant and explicitly unencrypted is left out of the ring's
    // report. A missing isEncrypted reads as null, which is not equal to false, so such a device
    // stays in.
    if (js(d, "complianceState") == "noncompliant" && d.value("isEncrypted", Json()) == Json(false))
      continue;
    const std::string dev = js(d, "id");
    const std::string ver = js(d, "osVersion");
    // The parity of the id's hash splits the outdated devices into two groups. Random numbers here
    // would make a device change its state from one request to the next.
    const std::string status = ver == kLatest          ? "upToDate"
                               : simHash(dev) % 2 == 0 ? "pendingInstallation"
                                                       : "pendingReboot";
    out.push_back(Json{{"id", dev},
                       {"deviceId", dev},
                       {"userId", js(d, "userId")},
                       {"deviceDisplayName", js(d, "deviceName")},
                       {"userPrincipalName", js(d, "userPrincipalName")},
                       {"status", status},
                       {"qualityUpdateVersion", ver},
                       {"featureUpdateVersion", "24H2"},
                       {"lastScanDateTime", js(d, "lastSyncDateTime")},
                       {"lastSyncDateTime", js(d, "lastSyncDateTime")}});
  }
  simJSON(w, 200, Json{{"value", std::move(out)}});
}

// "YYYY-MM-DD hh:mm:ss", the export's zone-less form.
std::string exportStamp(const Time& t) {
  // "2026-10-05T08:30:00Z" is cut to its first 19 characters and the T at index 10 becomes a
  // space: "2026-10-05 08:30:00". The cut also drops the zone, so callers have to pass a UTC time.
  std::string s = formatRFC3339(t);
  s = s.substr(0, 19);
  s[10] = ' ';
  return s;
}

}  // namespace

uint32_t simHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (const char c : text) {
    // Without the cast, bytes above 0x7f would be sign-extended where char is signed, and text
    // with umlauts would hash differently between platforms. The multiplication below relies on
    // unsigned wrap-around modulo 2^32.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  // With the top bit gone, the value also fits a signed 32-bit integer. Empty text skips the loop
  // and gives 18652613.
  return h & 0x7fffffffu;
}

// True means that an answer has been written to `w`. Each return of false comes before anything is
// written, so the caller can still pass the request on.
bool graphPatch(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json&) {
  if (r.method() != "GET" || segs.size() < 2 || segs[0] != "deviceManagement") return false;
  if (segs[1] == "deviceConfigurations") {
    if (segs.size() != 5 || segs[3] != "microsoft.graph.windowsUpdateForBusinessConfiguration" ||
        segs[4] != "deviceUpdateStates") {
      return false;
    }
    updateStates(w, t, segs[2]);
    return true;
  }
  if (std::find(kProfiles.begin(), kProfiles.end(), segs[1]) == kProfiles.end()) return false;
  if (segs.size() == 2) {
    simJSON(w, 200, Json{{"value", profiles(t, segs[1], sim.now().utc().truncateToSeconds())}});
  } else if (segs.size() == 4 && segs[3] == "assignments") {
    // The profile id in segs[2] is not looked up: whatever id is asked for gets this one
    // assignment to all devices.
    simJSON(
        w, 200,
        Json{{"value", Json::array({Json{
                           {"id", "a1"},
                           {"target",
                            {{"@odata.type", "#microsoft.graph.allDevicesAssignmentTarget"}}}}})}});
  } else {
    simError(w, 404, "ResourceNotFound", "Nicht simuliert");
  }
  return true;
}

// Joins the machines with their recommendations by machine id and turns each pair into one to
// three rows. Numbers, scores and dates come from the pair's hash and the recommendation, so
// repeated exports agree apart from the moving timestamps.
simList msSim::mdeSoftwareVulns(simTenant& t) {
  const Time now = this->now().utc().truncateToSeconds();
  const std::string lastSeen = exportStamp(now.add(std::chrono::hours(-2)));
  simList rows;
  for (const Json& m : t.Machines) {
    const std::string a = js(m, "id");
    const auto it = t.Recs.find(a);
    if (it == t.Recs.end()) continue;
    simList& recs = it->second;
    // `recs` refers to the tenant's own list, so this reorders the stored data, not a copy.
    // Entries with equal ids keep their relative order.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Json& x, const Json& y) { return js(x, "id") < js(y, "id"); });
    for (const Json& rec : recs) {
      const std::string rid = js(rec, "id");
      const std::string product = js(rec, "productName");
      const bool os = js(rec, "_kind") == "os";
      const bool pub = rec.value("publicExploit", Json()) == Json(true);
      // Hashing machine and recommendation together gives the same recommendation different rows
      // on different machines, whatever its position in the list.
      const uint32_t h = simHash(a + rid);
      const uint32_t n = h % 3 + 1;
      for (uint32_t i = 0; i < n; ++i) {
        // The divisors 7, 8 and 9 draw up to three numbers from one hash, each between 20000 and
        // 49999. For h = 1000000, i = 0 gives 142857 % 30000 + 20000 = 42857 and i = 1 gives
        // 25000.
        const std::string cve = fmt::format("CVE-2026-{:05d}", h / (i + 7) % 30000 + 20000);
        // The first row of an operating system recommendation is fixed at 9.8. Otherwise each
        // further row drops by 1.5: a severityScore of 8.8 yields 8.8, 7.3 and 5.8, hence High,
        // High and Medium.
        const double score = os && i == 0 ? 9.8 : jf(rec, "severityScore") - 1.5 * i;
        const char* level = score >= 9   ? "Critical"
                            : score >= 7 ? "High"
                            : score >= 4 ? "Medium"
                                         : "Low";
        const char* exploit = os && i == 0    ? "ExploitIsVerified"
                              : pub && i == 0 ? "ExploitIsPublic"
                                              : "NoExploit";
        // Gives 3 to 42 days, so firstSeenTimestamp stays before lastSeenTimestamp, which is two
        // hours ago. With h = 100 the three rows get 23, 13 and 36 days.
        const int back = static_cast<int>(h / (i + 1) % 40) + 3;
        rows.push_back(Json{
            {"id", a + "_" + product + "_" + cve},
            {"deviceId", a},
            {"deviceName", js(m, "computerDnsName")},
            {"osPlatform", js(m, "osPlatform")},
            {"osVersion", js(m, "osBuild")},
            {"softwareVendor", js(rec, "vendor")},
            {"softwareName", product},
            {"softwareVersion", js(rec, "_installed")},
            {"cveId", cve},
            {"cvssScore", score},
            {"vulnerabilitySeverityLevel", level},
            {"exploitabilityLevel", exploit},
            {"recommendedSecurityUpdate",
             os ? "Kumulatives Update 2026-10 für Windows 11" : js(rec, "recommendationName")},
            {"recommendedSecurityUpdateId", os ? "5066835" : ""},
            {"firstSeenTimestamp", exportStamp(now.add(std::chrono::hours(-24 * back)))},
            {"lastSeenTimestamp", lastSeen},
            {"recommendationReference", rid},
            {"securityUpdateAvailable", true},
            {"rbacGroupName", "Unassigned"},
        });
      }
    }
  }
  return rows;
}

}  // namespace pelkar
