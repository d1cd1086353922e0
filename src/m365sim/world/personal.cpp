/*
 * Turns each tenant's managed devices into directory device records, then adds hand-written
 * personal device data to three demo tenants. simPersonal first walks all tenants, then makes one
 * Seeder per demo tenant, whose methods append to that tenant's lists or edit its sign-in methods
 * in place. People are named by a short key that uid turns into a user id, so Users, Devices and
 * Auth must be filled before this runs. Records about one device are joined by the device id or
 * device name passed to the calls, so these values have to agree from call to call.
 */
#include "m365sim/world/personal.h"

#include <chrono>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

using std::chrono::hours;

// The id of the first user whose principal name begins with `key` + "@"; "" when none does.
std::string uid(const simTenant& t, std::string_view key) {
  // The "@" belongs to the prefix so that a key matches the whole local part: "max" finds "max@…"
  // but not "maxine@…". The comparison is case-sensitive.
  const std::string prefix = std::string(key) + "@";
  for (const Json& u : t.Users) {
    if (js(u, "userPrincipalName").starts_with(prefix)) return js(u, "id");
  }
  return "";
}

// Maps a managed device to its directory record. Only the state "compliant" counts as compliant,
// so any other state or none gives false. Only the exact text "Windows" gives the trust type
// "AzureAd"; any other system, or a value that is not text, becomes "Workplace".
Json managedEntra(const Json& d) {
  const Json os = simMember(d, "operatingSystem");
  return Json{{"id", "ed-" + js(d, "id")},
              {"deviceId", simMember(d, "azureADDeviceId")},
              {"displayName", simMember(d, "deviceName")},
              {"operatingSystem", os},
              {"operatingSystemVersion", simMember(d, "osVersion")},
              {"isManaged", true},
              {"isCompliant", js(d, "complianceState") == "compliant"},
              {"trustType", os.is_string() && os == "Windows" ? "AzureAd" : "Workplace"},
              {"approximateLastSignInDateTime", simMember(d, "lastSyncDateTime")},
              {"registeredOwners", Json::array({Json{{"id", simMember(d, "userId")}}})}};
}

// Holds references only, so every change lands directly in the tenant, and both the seed and the
// tenant must outlive it.
struct Seeder {
  const simSeed& s;
  simTenant& t;

  // The personal counterpart of managedEntra: unmanaged and not compliant. Here the record id
  // comes from the directory device id itself, since there is no managed device whose id could be
  // used. An unknown owner key would leave an owner with an empty id.
  void personalDevice(std::string_view owner, std::string_view deviceId, std::string_view name,
                      std::string_view os, std::string_view ver, std::string_view trust,
                      simDuration age) {
    t.EntraDevices.push_back(
        Json{{"id", "ed-" + std::string(deviceId)},
             {"deviceId", deviceId},
             {"displayName", name},
             {"operatingSystem", os},
             {"operatingSystemVersion", ver},
             {"isManaged", false},
             {"isCompliant", false},
             {"trustType", trust},
             {"approximateLastSignInDateTime", s.ts(age)},
             {"registeredOwners", Json::array({Json{{"id", uid(t, owner)}}})}});
  }

  // Records a successful sign-in, error code 0. The device id must repeat the one given to
  // personalDevice for the two to belong together; an empty one also empties the trust type.
  void signIn(std::string_view user, std::string_view app, std::string_view deviceId,
              std::string_view deviceName, std::string_view os, simDuration age) {
    t.SignIns.push_back(Json{{"userId", uid(t, user)},
                             {"appDisplayName", app},
                             {"clientAppUsed", "Mobile Apps and Desktop clients"},
                             {"createdDateTime", s.ts(age)},
                             {"deviceDetail",
                              {{"deviceId", deviceId},
                               {"displayName", deviceName},
                               {"operatingSystem", os},
                               {"browser", ""},
                               {"isManaged", false},
                               {"isCompliant", false},
                               {"trustType", deviceId.empty() ? "" : "Workplace"}}},
                             {"status", {{"errorCode", 0}}}});
  }

  // The id joins user and app, so two apps of one person stay distinct, while the same app on a
  // second device would get the same id again. Only the exact platform "iOS" selects the iOS type
  // and "bundleId"; everything else is written as Android with "packageId", so type and key stay
  // in step.
  void appRegistration(std::string_view user, std::string_view deviceName,
                       std::string_view platform, std::string_view version, std::string_view appId,
                       simDuration age) {
    const std::string id = uid(t, user);
    const bool ios = platform == "iOS";
    t.AppRegs.push_back(
        Json{{"@odata.type", ios ? "#microsoft.graph.iosManagedAppRegistration"
                                 : "#microsoft.graph.androidManagedAppRegistration"},
             {"id", "mam-" + id + "-" + std::string(appId)},
             {"userId", id},
             {"deviceName", deviceName},
             {"deviceType", platform},
             {"platformVersion", version},
             {"applicationVersion", "4.25"},
             {"lastSyncDateTime", s.ts(age)},
             {"appIdentifier", {{ios ? "bundleId" : "packageId", appId}}}});
  }

  // Adds no method but relabels the Authenticator entries the user already has. A user without a
  // methods list, or without such an entry, stays unchanged.
  void authenticatorApp(std::string_view user, std::string_view deviceName,
                        std::string_view version) {
    const auto methods = t.Auth.find(uid(t, user));
    if (methods == t.Auth.end()) return;
    for (Json& m : methods->second) {
      if (js(m, "@odata.type").find("microsoftAuthenticator") == std::string::npos) continue;
      m["displayName"] = deviceName;
      m["phoneAppVersion"] = version;
      m["deviceTag"] = "SoftwareTokenActivated";
    }
  }
};

simList appPolicies() {
  return {Json{{"id", "mamp-ios"}, {"displayName", "App-Schutz iOS – Outlook, Teams, OneDrive"}},
          Json{{"id", "mamp-android"},
               {"displayName", "App-Schutz Android – Outlook, Teams, OneDrive"}}};
}

// The id must belong to a tenant that is already seeded, because the lookup result is used
// directly.
simTenant& tenant(const simSeed& s, std::string_view id) {
  return s.sim.tenants.find(id)->second;
}

}  // namespace

void simPersonal(const simSeed& s) {
  for (auto& [id, t] : s.sim.tenants) {
    // Runs before the demo blocks, so managed devices stand ahead of the personal ones in each
    // list.
    for (const Json& d : t.Devices) t.EntraDevices.push_back(managedEntra(d));
  }
  const simList policies = appPolicies();

  {
    const auto& P = demo::kBakeryPeople;
    Seeder b{s, tenant(s, demo::kBakery.tenantId)};
    const std::string_view phone = "5d1e0a77-2b3c-4d5e-8f90-1a2b3c4d5e61";
    // Device record, newest sign-in and app registration all carry an age of three hours, so the
    // phone's last activity agrees wherever it is shown.
    b.personalDevice(P[2].key, phone, "Galaxy S23", "Android", "14", "Workplace", hours(3));
    b.signIn(P[2].key, "Microsoft Outlook", phone, "Galaxy S23", "Android", hours(3));
    b.signIn(P[2].key, "Microsoft Teams", phone, "Galaxy S23", "Android", hours(26));
    b.appRegistration(P[2].key, "Galaxy S23", "Android", "14", "com.microsoft.office.outlook",
                      hours(3));
    b.authenticatorApp(P[1].key, "Pixel 8", "6.2510.6802");
    b.authenticatorApp(P[0].key, "iPhone 16", "6.8.31");
    b.t.AppPolicies = policies;
  }
  {
    const auto& P = demo::kLawFirmPeople;
    Seeder l{s, tenant(s, demo::kLawFirm.tenantId)};
    // Both registrations and the Authenticator entry below use the name "iPad Air", the only thing
    // that ties them together, as this tablet gets no device record here.
    l.appRegistration(P[2].key, "iPad Air", "iOS", "26.0", "com.microsoft.Office.Outlook",
                      hours(5));
    l.appRegistration(P[2].key, "iPad Air", "iOS", "26.0", "com.microsoft.skype.teams", hours(5));
    const std::string_view mac = "8c2f4b11-6a7d-4e8f-9a0b-2c3d4e5f6a72";
    const std::string macName = toUpper(P[3].first) + "-MBA";
    // The device record calls the system "MacMDM" while the sign-ins say "MacOs"; the shared id
    // links them, not the system name.
    l.personalDevice(P[3].key, mac, macName, "MacMDM", "15.6", "Workplace", hours(30));
    l.signIn(P[3].key, "Microsoft Teams", mac, macName, "MacOs", hours(30));
    l.signIn(P[3].key, "Microsoft Outlook", mac, macName, "MacOs", hours(50));
    l.authenticatorApp(P[1].key, "iPhone 13", "6.8.31");
    l.authenticatorApp(P[0].key, "iPhone 15 Pro", "6.8.31");
    l.authenticatorApp(P[2].key, "iPad Air", "6.8.31");
    l.t.AppPolicies = policies;
  }
  {
    const auto& P = demo::kPracticePeople;
    // This tenant gets neither app registrations nor app protection policies in this step, unlike
    // the two above.
    Seeder p{s, tenant(s, demo::kPractice.tenantId)};
    const std::string_view phone = "1a9e7c33-4b5d-4c6e-8d7f-3e4f5a6b7c83";
    p.personalDevice(P[1].key, phone, "Galaxy A54", "Android", "15", "Workplace", hours(2));
    p.signIn(P[1].key, "Microsoft Outlook", phone, "Galaxy A54", "Android", hours(2));
    p.authenticatorApp(P[0].key, "Galaxy S24 Ultra", "6.2510.6802");
  }
}

}  // namespace pelkar
