// The builder's device steps. Only Windows devices get detected applications, keys, a LAPS
// password and a Defender machine.

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/tables.h"

namespace pelkar {

namespace {

constexpr int64_t kDay = 86400;
// Sizes are binary: 237 GiB become 254476812288 bytes.
constexpr double kGiB = 1073741824.0;

// Looks only at the start of the name, so "iOS 26.0.1" gives "iOS". Whatever matches no prefix
// counts as Windows and gets the Windows steps of buildDevices.
std::string platformOf(std::string_view os) {
  if (os.starts_with("iOS")) return "iOS";
  if (os.starts_with("Android")) return "Android";
  if (os.starts_with("macOS")) return "macOS";
  return "Windows";
}

// The first day of the month two calendar months before the build moment's month.
std::string patchLevel(const Time& moment) {
  const std::time_t sec = static_cast<std::time_t>(moment.sec);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  int year = tm.tm_year + 1900, month = tm.tm_mon + 1 - 2;
  // tm_mon counts from zero, so January gives 0 + 1 - 2 = -1, which becomes November of the year
  // before, and February gives 0, which becomes December. The value can't fall below -1, so one
  // correction is enough.
  if (month < 1) month += 12, --year;
  return fmt::format("{:04d}-{:02d}-01", year, month);
}

// Joins the first two words: "Windows 11 Pro" becomes "Windows11". Runs of blanks produce no empty
// words.
std::string osPlatform(std::string_view os) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : os) {
    if (c == ' ' || c == '\t') {
      // The clear() is needed because a moved-from string has no specified content.
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string out;
  for (size_t i = 0; i < words.size() && i < 2; ++i) out += words[i];
  return out;
}

Json windowsRec(const std::string& ver) {
  return Json{
      {"id", "va-_-microsoft-_-windows_11"},
      {"productName", "windows_11"},
      {"recommendationName", "Windows 11 aktualisieren (kumulatives Update 2026-10)"},
      {"vendor", "microsoft"},
      {"recommendedVersion", kNewestWindows},
      {"recommendationCategory", "Application"},
      {"remediationType", "Update"},
      {"severityScore", 8.1},
      {"publicExploit", false},
      {"_installed", ver},
      {"_kind", "os"},
  };
}

}  // namespace

// The first matching prefix decides. A program outside the table, such as "medatixx", gets an
// empty publisher, which also ends up as the vendor of its recommendation.
std::string simPublisher(std::string_view app) {
  // The 7-Zip entry names the program rather than its author, a private person.
  static constexpr std::pair<std::string_view, std::string_view> kPublishers[] = {
      {"Google", "Google LLC"},
      {"Adobe", "Adobe"},
      {"7-Zip", "7-Zip"},
      {"Microsoft", "Microsoft Corporation"},
      {"Zoom", "Zoom Video Communications, Inc."},
      {"DATEV", "DATEV eG"},
      {"RA-MICRO", "RA-MICRO Software AG"},
  };
  for (const auto& [prefix, publisher] : kPublishers) {
    if (app.starts_with(prefix)) return std::string(publisher);
  }
  return "";
}

std::string simBitLocker(simRand& rng) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out += '-';
    // Dividing and multiplying by 11 rounds down to a multiple of 11, as the blocks of real
    // recovery keys are: 123456 becomes 123453. Small values are padded to six digits.
    out += fmt::format("{:06d}", rng.below(999999) / 11 * 11);
  }
  return out;
}

std::string simPassword(simRand& rng, int n) {
  // The letters I, O, l and o and the digits 0 and 1 are left out, as they are easily confused
  // when read.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789#%+!";
  std::string out;
  for (int i = 0; i < n; ++i) out += kAlphabet[rng.below(kAlphabet.size())];
  return out;
}

// The tenant's users have to be in place first, because owners are looked up among them. The order
// of the draws is fixed by the order of the statements, so moving one changes the values seeded
// afterwards.
void buildDevices(const simSeed& s, simTenant& t, const std::vector<dDef>& devs) {
  simRand& rng = s.rng;
  for (const dDef& d : devs) {
    // The two ids aren't interchangeable: detected apps are filed under deviceId, BitLocker keys
    // and LAPS passwords under entraId, which also links the Defender machine to the device.
    const std::string deviceId = gid(rng);
    const std::string entraId = gid(rng);
    const std::string platform = platformOf(d.os);
    const Json* primary = nullptr;
    if (!d.user.empty()) {
      for (const Json& u : t.Users) {
        // The "@" makes the whole key match, so "max" doesn't find "maxine@...". The pointer stays
        // valid because t.Users isn't changed here.
        if (js(u, "userPrincipalName").starts_with(d.user + "@")) primary = &u;
      }
    }
    Json m = Json::object();
    m["id"] = deviceId;
    m["deviceName"] = d.name;
    m["operatingSystem"] = platform;
    m["osVersion"] = d.ver;
    m["complianceState"] = d.comp;
    m["lastSyncDateTime"] = s.ts(d.sync);
    // Gives 100 to 499 days, drawn for phones and Macs too.
    m["enrolledDateTime"] = s.ts(simDuration((100 + static_cast<int64_t>(rng.below(400))) * kDay));
    m["manufacturer"] = d.maker;
    m["model"] = d.model;
    m["serialNumber"] = d.serial;
    m["userPrincipalName"] = js(primary, "userPrincipalName");
    m["userId"] = js(primary, "id");
    m["userDisplayName"] = js(primary, "displayName");
    m["azureADDeviceId"] = entraId;
    m["managedDeviceOwnerType"] = "company";
    m["managementAgent"] = "mdm";
    m["isEncrypted"] = d.enc;
    m["totalStorageSpaceInBytes"] = d.storeGB * kGiB;
    m["freeStorageSpaceInBytes"] = d.freeGB * kGiB;
    m["physicalMemoryInBytes"] = d.ramGB * kGiB;
    m["deviceEnrollmentType"] = platform == "Windows" ? "windowsAzureADJoin" : "userEnrollment";
    m["jailBroken"] = "False";
    m["_os"] = d.os;
    m["_actions"] = Json::array();
    if (platform == "Android") m["androidSecurityPatchLevel"] = patchLevel(s.moment);
    t.Devices.push_back(std::move(m));
    if (platform != "Windows") continue;

    simList detected;
    for (const auto& [app, version] : d.apps) {
      const std::string appId = gid(rng);
      const double size = static_cast<double>(rng.below(900)) * 1048576 + 1;
      detected.push_back(Json{{"id", appId},
                              {"displayName", app},
                              {"version", version},
                              {"publisher", simPublisher(app)},
                              {"platform", "windows"},
                              {"sizeInByte", size}});
    }
    // Sorting comes after the loop, so the ids and sizes are drawn in the order of d.apps and
    // don't depend on the sorting.
    std::stable_sort(detected.begin(), detected.end(), [](const Json& a, const Json& b) {
      return a["displayName"].get_ref<const std::string&>() <
             b["displayName"].get_ref<const std::string&>();
    });
    t.Detected[deviceId] = std::move(detected);
    // Only an encrypted device draws a key, so switching the flag in a device row changes the
    // random values of what comes after it.
    if (d.enc) t.BitLocker[entraId] = simBitLocker(rng);
    t.LAPS[entraId] = simPassword(rng, 16);

    const std::string machineId = fmt::format("{:040x}", rng.next());
    Json machine{{"id", machineId},
                 {"computerDnsName", toLower(d.name)},
                 {"osPlatform", osPlatform(d.os)},
                 {"osBuild", d.ver},
                 {"healthStatus", "Active"},
                 {"riskScore", "Low"},
                 {"exposureLevel", "Low"},
                 {"aadDeviceId", entraId},
                 {"lastSeen", s.ts(d.sync)}};
    simList recs;
    // Only an outdated Windows build raises the exposure to Medium; the app recommendations below
    // leave it as it is.
    if (d.ver != s.newestBuild) {
      recs.push_back(windowsRec(d.ver));
      machine["exposureLevel"] = "Medium";
    }
    for (const auto& [app, version] : d.apps) {
      const std::string_view* latest = simLatestOf(app);
      // Apps without a known latest version and apps already at it are skipped before the draws,
      // so a change in the table of latest versions also moves later random values.
      if (!latest || *latest == version) continue;
      // Ranges from 4.0 to 8.9 in steps of 0.1: a draw of 37 gives 7.7.
      const double severity = 4 + static_cast<double>(rng.below(50)) / 10;
      const bool exploit = rng.below(4) == 0;
      recs.push_back(Json{
          {"id", "va-_-" + toLower(replaceAll(app, " ", "_"))},
          {"productName", toLower(app)},
          {"recommendationName", app + " aktualisieren"},
          {"vendor", toLower(simPublisher(app))},
          {"recommendedVersion", *latest},
          {"recommendationCategory", "Application"},
          {"remediationType", "Update"},
          {"severityScore", severity},
          {"publicExploit", exploit},
          {"_installed", version},
          {"_kind", "app"},
      });
    }
    // Stored even when empty, so each machine has an entry under its id.
    t.Recs[machineId] = std::move(recs);
    t.Machines.push_back(std::move(machine));
  }
}

}  // namespace pelkar
