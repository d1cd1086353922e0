/*
 * Turns the run's Intune devices into stored WindowsComputer and MobileDevice objects of one
 * organisation. For each device, applyDevices finds or creates the object, collects its properties
 * and relations in p and rels, and hands both to setSynced. Mobile devices are written early and
 * skip the rest; Windows computers also get their Defender state, installed apps, update findings
 * and the compliance alert. The findings are worked out from the sorted app list and either
 * Defender's recommendations or the newest versions passed in, while the counters in run add up
 * across devices.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/readers.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kComplianceText =
    "Intune meldet das Gerät als nicht konform. Konformitätsrichtlinien des Kunden prüfen.";
constexpr double kMiB = 1048576.0;

std::string ownership(std::string_view t) {
  if (t == "company") return "Unternehmen";
  if (t == "personal") return "Privat";
  return "";
}

// A grace period is a warning only, and a state not listed here, an empty one included, becomes
// unknown rather than healthy.
std::string health(std::string_view compliance) {
  if (compliance == "compliant") return "healthy";
  if (compliance == "noncompliant") return "critical";
  if (compliance == "inGracePeriod") return "warning";
  return "unknown";
}

std::string exposure(std::string_view level) {
  if (level == "High") return "Hoch";
  if (level == "Medium") return "Mittel";
  if (level == "Low") return "Niedrig";
  if (level == "None") return "Keine";
  return "";
}

std::string windowsName(std::string_view osVersion) {
  // The padding guarantees a third part even when the build is empty or short, so parts[2] exists.
  // "10.0.22631" becomes "10.0.22631.0.0", whose third part is 22631.
  std::string build = deviceBuild(osVersion).first + ".0.0";
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end, so that the last part, which no dot follows, is pushed as well.
  for (size_t i = 0; i <= build.size(); ++i) {
    if (i == build.size() || build[i] == '.') {
      parts.push_back(build.substr(start, i - start));
      start = i + 1;
    }
  }
  int64_t number = 0;
  const std::string& third = parts[2];
  // A third part with anything but digits never reaches stoll; number stays 0 and the name falls
  // back to Windows 10.
  if (!third.empty() &&
      std::all_of(third.begin(), third.end(), [](char c) { return c >= '0' && c <= '9'; }))
    number = std::stoll(third);
  // Windows 11 still reports version 10.0, so only the build tells the two apart: 19045 gives
  // Windows 10, 22000 and above Windows 11.
  return std::string(number < 22000 ? "Windows 10" : "Windows 11") + " (" + std::string(osVersion) +
         ")";
}

// A missing property, one of another type and an empty string all count as no text; the type check
// has to come before get_ref, which throws on a mismatch.
bool hasText(const Obj& o, std::string_view prop) {
  auto it = o.P.find(prop);
  return it != o.P.end() && it->second.is_string() &&
         !it->second.get_ref<const std::string&>().empty();
}

// The update findings of one computer (either Defender's recommendations or the comparison
// with the newest versions the run has seen); none when Defender knows the computer but its
// recommendations were not read.
std::optional<Json> findings(const ApplyRun& run, const Json& dev, const Json& apps,
                             const Json* machine, const NewestVersions& newest, bool& osCurrent) {
  Json out = Json::array();
  osCurrent = true;
  if (machine) {
    auto recs = run.d.recs.find(js(dev, "azureADDeviceId"));
    // Not the same as an empty array: on nullopt the caller leaves the stored updates, their count
    // and osCurrent alone, while an empty array records that nothing is pending.
    if (recs == run.d.recs.end()) return std::nullopt;
    for (const Json& r : recs->second) {
      const std::string type = js(r, "remediationType");
      // Other kinds of recommendation, such as configuration changes, are not updates and must not
      // add to the pending count.
      if (type != "Update" && type != "Upgrade") continue;
      const std::string product = toLower(js(r, "productName"));
      std::string kind = "app", app;
      // A single recommendation whose product name contains "windows" is enough to mark the system
      // as not current; app findings leave osCurrent as it is.
      if (product.find("windows") != std::string::npos) {
        kind = "os";
        osCurrent = false;
      } else if (!product.empty()) {
        std::string wanted = product;
        // Product names use underscores where the app list has spaces: "google_chrome" is looked
        // up as "google chrome" and found in "Google Chrome". The first app containing it wins;
        // without a hit the finding stays, with an empty app.
        std::replace(wanted.begin(), wanted.end(), '_', ' ');
        for (const Json& a : apps) {
          const std::string name = js(a, "name");
          if (toLower(name).find(wanted) != std::string::npos) {
            app = name;
            break;
          }
        }
      }
      const Json* exploit = memberValue(r, "publicExploit");
      out.push_back(Json{{"name", js(r, "recommendationName")},
                         {"app", app},
                         {"kind", kind},
                         {"installed", js(r, "relatedComponent")},
                         {"available", js(r, "recommendedVersion")},
                         {"severity", jf(r, "severityScore")},
                         {"exploit", exploit && exploit->is_boolean() && exploit->get<bool>()},
                         {"source", "Defender"}});
    }
    return out;
  }
  const std::string osVersion = js(dev, "osVersion");
  auto [build, rev] = deviceBuild(osVersion);
  auto newestRev = newest.revisions.find(build);
  // Revisions are compared within one build only, so a computer on an older build is not measured
  // against a newer one. With revision 3007 held and 3155 the newest of that build, a finding is
  // added; a revision of 0 counts as unknown and adds none.
  if (rev > 0 && newestRev != newest.revisions.end() && rev < newestRev->second) {
    osCurrent = false;
    out.push_back(Json{{"name", "Windows-Qualitätsupdate"},
                       {"kind", "os"},
                       {"installed", osVersion},
                       {"available", build + "." + std::to_string(newestRev->second)},
                       {"source", "Vergleich"}});
  }
  for (const Json& a : apps) {
    const std::string name = js(a, "name"), version = js(a, "version");
    auto it = newest.apps.find(name);
    // An app with no known newest version is skipped, as is one whose version is equal or higher.
    if (it == newest.apps.end() || cmpVersion(version, it->second) >= 0) continue;
    out.push_back(Json{{"name", name + " aktualisieren"},
                       {"app", name},
                       {"kind", "app"},
                       {"installed", version},
                       {"available", it->second},
                       {"source", "Vergleich"}});
  }
  return out;
}

}  // namespace

void applyDevices(ApplyRun& run, const NewestVersions& newest) {
  for (const Json& dev : run.d.devices) {
    ++run.nDev;
    const std::string id = js(dev, "id"), serial = js(dev, "serialNumber"),
                      name = js(dev, "deviceName"), compliance = js(dev, "complianceState");
    const bool windows = js(dev, "operatingSystem") == "Windows";
    const char* cls = windows ? "WindowsComputer" : "MobileDevice";
    // Besides the Intune id, upsert gets a test for matching an existing object: by serial number
    // when the device reports one, and by display name only when it doesn't. A device with a
    // serial number is therefore not matched by its name alone.
    auto [o, created] = run.upsert(cls, "intuneId", id, [&](const Obj& c) {
      if (!serial.empty()) return equalFold(c.S("serialNumber"), serial);
      return equalFold(c.S("displayName"), name);
    });
    if (compliance == "noncompliant") ++run.nonCompliant;

    // Sizes are cut to whole units, not rounded: 237.9 is stored as 237.
    Props p{{"intuneId", id},
            {"entraDeviceId", js(dev, "azureADDeviceId")},
            {"osVersion", js(dev, "osVersion")},
            {"compliance", compliance},
            {"lastSync", jtime(dev, "lastSyncDateTime")},
            {"enrolled", jtime(dev, "enrolledDateTime")},
            {"ownership", ownership(js(dev, "managedDeviceOwnerType"))},
            {"encrypted", memberTrue(dev, "isEncrypted")},
            {"storageTotalGB", std::trunc(jf(dev, "totalStorageSpaceInBytes") / kGiB)},
            {"storageFreeGB", std::trunc(jf(dev, "freeStorageSpaceInBytes") / kGiB)},
            {"manufacturer", js(dev, "manufacturer")},
            {"model", js(dev, "model")},
            {"serialNumber", serial},
            {"m365Removed", false}};
    // An object that already has a name keeps it, so a name changed in the store survives the
    // sync.
    if (created || !hasText(*o, "displayName")) p["displayName"] = name;
    Rels rels{{"org", {run.oid}}};
    if (auto u = run.userByEntra.find(js(dev, "userId")); u != run.userByEntra.end())
      rels["primaryUser"] = {u->second->ID};

    if (!windows) {
      p["platform"] = js(dev, "operatingSystem");
      setSynced(run.tx, *o, p, rels, created);
      run.seen.insert(o->ID);
      continue;
    }

    if (auto it = run.d.protect.find(id); it != run.d.protect.end()) {
      const Json& s = it->second;
      // Either protection flag is enough here, while rtpOn below reflects real-time protection
      // alone.
      p["defenderOn"] =
          memberTrue(s, "malwareProtectionEnabled") || memberTrue(s, "realTimeProtectionEnabled");
      p["rtpOn"] = memberTrue(s, "realTimeProtectionEnabled");
      p["firewallOn"] = memberTrue(s, "firewallEnabled");
      p["sigOverdue"] = memberTrue(s, "signatureUpdateOverdue");
      p["defenderState"] = js(s, "deviceState");
    }
    // A computer with an agent state has a second source. The fields filled in the block below are
    // then left out of p, so Intune's values do not replace those already held.
    const bool agent = hasText(*o, "agentState");
    p["managedBy"] = agent ? "Intune + Agent" : "Intune";
    if (!agent) {
      const Time last = jtimeRaw(dev, "lastSyncDateTime");
      p["lastSeen"] = jtime(dev, "lastSyncDateTime");
      if (const std::string user = js(dev, "userDisplayName"); !user.empty())
        p["loggedOnUser"] = user;
      // Online means a sync less than ten minutes before the run: at 12:00 a sync at 11:51 counts,
      // one at 11:50 no longer does. An older or missing time gives "unknown", since a lack of
      // syncs does not prove the computer is off.
      const bool online = !last.isZero() && last > run.now.add(-std::chrono::seconds(600));
      p["onlineState"] = online ? "online" : "unknown";
      p["os"] = windowsName(js(dev, "osVersion"));
      const double ram = jf(dev, "physicalMemoryInBytes");
      auto held = o->P.find("ramMB");
      // Memory is filled in only where none is held; a held value that truncates to 0 counts as
      // none.
      const bool ramSet = held != o->P.end() && held->second.is_number() &&
                          std::trunc(held->second.get<double>()) != 0;
      if (ram > 0 && !ramSet) p["ramMB"] = std::trunc(ram / kMiB);
      p["health"] = health(compliance);
    }

    Json apps = Json::array();
    auto detected = run.d.detected.find(id);
    // Without a detected-apps entry for this device, p gets no "apps" at all, rather than an empty
    // list.
    if (detected != run.d.detected.end()) {
      for (const Json& a : detected->second) {
        apps.push_back(Json{{"name", js(a, "displayName")},
                            {"version", js(a, "version")},
                            {"publisher", js(a, "publisher")}});
      }
      // Sorting must come before findings, which takes the first app that matches a product. The
      // comparison is by bytes, so capitals precede small letters, and equal names keep their
      // order.
      std::stable_sort(apps.begin(), apps.end(), [](const Json& a, const Json& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
      });
      p["apps"] = apps;
    }
    const Json* machine = nullptr;
    if (auto m = run.d.machines.find(js(dev, "azureADDeviceId")); m != run.d.machines.end()) {
      machine = &m->second;
      p["exposure"] = exposure(js(*machine, "exposureLevel"));
    }
    bool osCurrent = true;
    std::optional<Json> updates;
    if (run.d.read.defender) updates = findings(run, dev, apps, machine, newest, osCurrent);
    // Unread recommendations say nothing about the updates: the last findings stay, and count.
    const int pending = updates ? int(updates->size()) : int(o->I("pendingUpdates"));
    // pending was taken from the size beforehand, because the array is moved out here.
    if (updates) {
      p["updates"] = std::move(*updates);
      p["pendingUpdates"] = pending;
      p["osCurrent"] = osCurrent;
    }

    setSynced(run.tx, *o, p, rels, created);
    // Set on the object itself and only at creation, so a later sync does not reset a status
    // changed since.
    if (created) o->P["assetStatus"] = "as.deployed";
    run.seen.insert(o->ID);

    // Called for compliant computers too, with the condition false, so the alert follows the
    // current state. A device in its grace period has health "warning" at most, but no active
    // alert.
    run.alert(*o, "mon.m365.compliance", "compliance", compliance == "noncompliant", "warning",
              kComplianceText);
    run.pendingTotal += pending;
  }
}

}  // namespace pelkar
