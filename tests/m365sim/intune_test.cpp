// Steps 6 to 9 of the seeding and the Intune, SharePoint, key, password, health, security and
// printer-script families, through the front door.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>

#include "base/encoding.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/graph/intune.h"
#include "m365sim/sim_support.h"
#include "platform/printers.h"

namespace pelkar {
namespace {

using testing::quickSim;
using testing::simCall;

// raw is kept beside the parsed body so a test can check that a 204 really sent no bytes, and not
// just that nothing was parsed.
struct IntuneReply {
  int code;
  Json body;  // null for an empty body
  std::string raw;
};

// Tests send requests through call() or bakery() and use tenant() and device() to look at, or
// change, the state behind the answers. Both paths reach the same simulator, so a direct change
// shows in the next reply.
class Intune : public ::testing::Test {
 protected:
  // Static, so the clock lambda below can call it without capturing the fixture. Every simulator
  // in this file gets this one moment, which keeps seeded dates predictable.
  static Time moment() { return *parseRFC3339("2026-03-10T14:30:15Z"); }
  std::unique_ptr<msSim> sim = quickSim([] { return moment(); });

  // Returns a reference to live state, not a copy. An unknown id throws from at(), which fails the
  // test instead of adding an empty tenant.
  simTenant& tenant(std::string_view id) { return sim->tenants.at(std::string(id)); }
  IntuneReply call(std::string_view tenantId, const std::string& method, const std::string& path,
                   const std::string& body = {}) {
    // The tenant is chosen by the token alone. The path never names it, so the same path sent with
    // another id reads another tenant's data.
    const auto a = simCall(*sim, method, "/sim/graph.microsoft.com/beta" + path,
                           "Bearer sim." + std::string(tenantId) + ".x", body);
    // An empty body is turned into null here and never reaches the parser.
    return IntuneReply{a.code, a.body.empty() ? Json() : parseJson(a.body), a.body};
  }
  IntuneReply bakery(const std::string& method, const std::string& path,
                     const std::string& body = {}) {
    return call(demo::kBakery.tenantId, method, path, body);
  }
  // Builds the complete error body, so comparing with it also rules out extra keys in the answer.
  static Json error(std::string_view code, std::string_view message) {
    return Json{{"error", {{"code", code}, {"message", message}}}};
  }
  // The reference points into the tenant's device list and follows later requests. Take a copy
  // where a state from before a request is needed.
  const Json& device(std::string_view tenantId, std::string_view name) {
    for (const Json& d : tenant(tenantId).Devices) {
      if (js(d, "deviceName") == name) return d;
    }
    // A function that returns a reference has nothing to return for a missing name, so it throws
    // and the test fails here.
    throw std::runtime_error("kein Gerät");
  }
};

TEST_F(Intune, SeedsEveryTenantAsTheTableSays) {
  struct Row {
    std::string_view id;
    size_t mbx, rcp, policies, alerts, quarantine;
  };
  const Row rows[] = {
      {demo::kBakery.tenantId, 6, 2, 8, 1, 2},
      {demo::kLawFirm.tenantId, 6, 2, 9, 2, 3},
      {demo::kPractice.tenantId, 3, 1, 6, 1, 1},
      {demo::kProviderTenantId, 3, 2, 6, 0, 0},  // with the office group's grant
  };
  // FullMatch ties the pattern to the whole id: "da638", eight digits, then one letter from a to
  // d.
  const RE2 alertId(R"(da638\d{8}[a-d])");
  // Quarantine entries expire 15 days after the fixed moment: 15 times 86400 seconds lead from 10
  // March to 25 March 2026 at the same time of day.
  const std::string expires = formatRFC3339(Time::fromUnix(moment().sec + 15 * 86400));
  for (const Row& row : rows) {
    // Adds the tenant id to each failure below, which would otherwise not tell which row it came
    // from.
    SCOPED_TRACE(std::string(row.id));
    const simTenant& t = tenant(row.id);
    EXPECT_EQ(t.MbxPerms.size(), row.mbx);
    EXPECT_EQ(t.RcpPerms.size(), row.rcp);
    EXPECT_EQ(t.Apps.size(), 5u);
    EXPECT_EQ(t.Policies.size(), row.policies);
    const double score = jf(t.Score, "currentScore");
    EXPECT_GE(score, 38);
    EXPECT_LE(score, 77);
    ASSERT_EQ(t.Issues.size(), 1u);
    // The id is a two-character prefix followed by a number, so the prefix is cut before
    // std::stoi, which would throw on letters.
    const int issue = std::stoi(js(t.Issues[0], "id").substr(2));
    EXPECT_GE(issue, 900000);
    EXPECT_LE(issue, 999998);
    ASSERT_EQ(t.MdeAlerts.size(), row.alerts);
    for (const Json& a : t.MdeAlerts) EXPECT_TRUE(RE2::FullMatch(js(a, "id"), alertId));
    ASSERT_EQ(t.Quarantine.size(), row.quarantine);
    for (const Json& q : t.Quarantine) EXPECT_EQ(js(q, "Expires"), expires);
  }
  // Rows 1 to 3 get full access to a shared mailbox, row 1 alone send-as.
  const simTenant& b = tenant(demo::kBakery.tenantId);
  EXPECT_EQ(js(b.MbxPerms[0], "Identity"), "info@brandt.example");
  // Compares with the tenant's own user list, so the order of the users decides who gets access.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(js(b.MbxPerms[i], "User"), js(b.Users[i], "userPrincipalName"));
  }
  EXPECT_EQ(js(b.RcpPerms[0], "Trustee"), "sabine@brandt.example");
  // The law firm's policies in their order, device control in its slot.
  const simTenant& law = tenant(demo::kLawFirm.tenantId);
  // With nine policies, indexes 6 to 8 are the last three. Inserting a policy before them shifts
  // this check and the catalogue order in PolicyCollections.
  EXPECT_EQ(js(law.Policies[6], "displayName"), "Pelkar – Wechseldatenträger sperren (Windows)");
  EXPECT_EQ(js(law.Policies[7], "displayName"), "Microsoft Defender Antivirus – Echtzeitschutz");
  EXPECT_EQ(js(law.Policies[8], "displayName"), "Windows LAPS – lokales Administratorkennwort");
  // The practice has no employees group: its Microsoft 365 Apps go to all devices.
  EXPECT_EQ(
      js(tenant(demo::kPractice.tenantId).Apps[0]["_assignments"][0]["target"], "@odata.type"),
      "#microsoft.graph.allDevicesAssignmentTarget");
}

// The policies without device control, whose ids are drawn anew at every start.
static Json seededPolicies(const simTenant& t) {
  // Starts as an array so that a tenant with no other policies gives [] and not null. The order is
  // kept, so a reordered seed also counts as a difference.
  Json out = Json::array();
  for (const Json& p : t.Policies) {
    if (js(p, "displayName") != "Pelkar – Wechseldatenträger sperren (Windows)") out.push_back(p);
  }
  return out;
}

TEST_F(Intune, SeedIsTheSameForTheSameMoment) {
  // A second simulator with the same clock must seed the same data. Anything drawn at random there
  // has to be left out of the comparison, as seededPolicies does.
  auto other = quickSim([] { return moment(); });
  for (const auto& [id, t] : sim->tenants) {
    const simTenant& u = other->tenants.at(id);
    EXPECT_EQ(Json(t.Apps), Json(u.Apps));
    EXPECT_EQ(seededPolicies(t), seededPolicies(u));
    EXPECT_EQ(t.Score, u.Score);
    EXPECT_EQ(Json(t.Issues), Json(u.Issues));
    EXPECT_EQ(Json(t.MdeAlerts), Json(u.MdeAlerts));
  }
}

TEST_F(Intune, AppsListCreateAssignDelete) {
  const IntuneReply list = bakery("GET", "/deviceAppManagement/mobileApps");
  ASSERT_EQ(list.code, 200);
  // In seed order. The tests below pick apps by these positions: index 2 is a winGetApp and index
  // 3 a win32LobApp.
  const std::vector<std::string> types{"officeSuiteApp", "winGetApp", "winGetApp", "win32LobApp",
                                       "win32LobApp"};
  ASSERT_EQ(list.body["value"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Json& a = list.body["value"][i];
    EXPECT_EQ(js(a, "@odata.type"), "#microsoft.graph." + types[i]);
    // Keys with a leading underscore, such as _assignments, are the simulator's own bookkeeping
    // and must not reach a client.
    for (auto it = a.begin(); it != a.end(); ++it) EXPECT_NE(it.key()[0], '_');
  }
  EXPECT_EQ(js(list.body["value"][4], "publisher"), "7-Zip");

  // Acrobat Reader: one device short in the practice; raised to zero at the provider.
  struct Sum {
    std::string_view tenant;
    double installed, failed;
  };
  for (const Sum& s : {Sum{demo::kPractice.tenantId, 1, 1}, Sum{demo::kProviderTenantId, 0, 0}}) {
    const std::string id = js(tenant(s.tenant).Apps[2], "id");
    const IntuneReply sum =
        call(s.tenant, "GET", "/deviceAppManagement/mobileApps/" + id + "/installSummary");
    EXPECT_EQ(jf(sum.body, "installedDeviceCount"), s.installed);
    EXPECT_EQ(jf(sum.body, "failedDeviceCount"), s.failed);
  }

  EXPECT_EQ(bakery("POST", "/deviceAppManagement/mobileApps",
                   R"({"@odata.type":"#microsoft.graph.winGetApp","displayName":"X"})")
                .body,
            error("BadRequest", "packageIdentifier is required"));
  EXPECT_EQ(
      bakery("POST", "/deviceAppManagement/mobileApps",
             R"({"@odata.type":"#microsoft.graph.iosStoreApp"})")
          .body,
      error("BadRequest", "App-Typ im Simulator nicht unterstützt: #microsoft.graph.iosStoreApp"));
  // A missing type is refused like an unknown one, and the message then simply ends after the
  // colon.
  EXPECT_EQ(bakery("POST", "/deviceAppManagement/mobileApps", "{}").body,
            error("BadRequest", "App-Typ im Simulator nicht unterstützt: "));
  // None of the three refused requests may have left an app behind.
  EXPECT_EQ(tenant(demo::kBakery.tenantId).Apps.size(), 5u);

  // The request claims isAssigned true, but the answer must say false: the server sets this value
  // itself, and a new app has no assignments yet.
  const IntuneReply made = bakery("POST", "/deviceAppManagement/mobileApps",
                                  R"({"@odata.type":"#microsoft.graph.winGetApp",)"
                                  R"("packageIdentifier":"XPFFTQ037JWMHS","isAssigned":true})");
  ASSERT_EQ(made.code, 201);
  EXPECT_EQ(made.body["publishingState"], "published");
  EXPECT_EQ(made.body["isAssigned"], false);
  EXPECT_EQ(made.body["createdDateTime"], made.body["lastModifiedDateTime"]);
  EXPECT_FALSE(made.body.contains("_summary"));
  const std::string base = "/deviceAppManagement/mobileApps/" + js(made.body, "id");
  const IntuneReply zero = bakery("GET", base + "/installSummary");
  // A new app already has a summary with all five counters at zero, so clients need no special
  // case for it.
  for (auto it = zero.body.begin(); it != zero.body.end(); ++it) EXPECT_EQ(*it, 0) << it.key();
  EXPECT_EQ(zero.body.size(), 5u);

  // Two required assignments and one available one. The pending count goes from 0 to 6, while the
  // assignment list keeps all three entries.
  const IntuneReply assigned =
      bakery("POST", base + "/assign",
             R"({"mobileAppAssignments":[{"intent":"required","target":{}},)"
             R"({"intent":"required","target":{}},{"intent":"available","target":{}}]})");
  EXPECT_EQ(assigned.code, 204);
  EXPECT_TRUE(assigned.raw.empty());
  EXPECT_EQ(jf(bakery("GET", base + "/installSummary").body, "pendingInstallDeviceCount"), 6);
  EXPECT_EQ(bakery("GET", base).body["isAssigned"], true);
  EXPECT_EQ(bakery("GET", base + "/assignments").body["value"].size(), 3u);
  // An app that is installed somewhere keeps its summary.
  const std::string chrome =
      "/deviceAppManagement/mobileApps/" + js(tenant(demo::kBakery.tenantId).Apps[3], "id");
  // The counterpart to the new app above: this required assignment must leave the pending count at
  // 0.
  bakery("POST", chrome + "/assign", R"({"mobileAppAssignments":[{"intent":"required"}]})");
  EXPECT_EQ(jf(bakery("GET", chrome + "/installSummary").body, "pendingInstallDeviceCount"), 0);
  // Each assign call replaces the whole list, so sending an empty one removes the assignment
  // again.
  bakery("POST", chrome + "/assign", R"({"mobileAppAssignments":[]})");
  EXPECT_EQ(bakery("GET", chrome).body["isAssigned"], false);
  // An entry that is not an object is refused with 400.
  EXPECT_EQ(bakery("POST", chrome + "/assign", R"({"mobileAppAssignments":[1]})").code, 400);

  EXPECT_EQ(bakery("GET", base + "/foo").body,
            error("BadRequest", "Nicht simuliert: GET " + base + "/foo"));
  // assign exists for POST only. Reading goes through /assignments.
  EXPECT_EQ(bakery("GET", base + "/assign").code, 400);
  EXPECT_EQ(bakery("DELETE", base).code, 204);
  EXPECT_EQ(bakery("GET", base).body, error("ResourceNotFound", "App not found"));
  // An unsupported method on the collection gives 404, while an unknown path below an app gives
  // 400.
  EXPECT_EQ(bakery("PUT", "/deviceAppManagement/mobileApps").code, 404);
}

TEST_F(Intune, DefenderAppForMacOnboardsTheMacOnce) {
  const std::string law(demo::kLawFirm.tenantId);
  const IntuneReply made = call(law, "POST", "/deviceAppManagement/mobileApps",
                                R"({"@odata.type":"#microsoft.graph.macOSMicrosoftDefenderApp"})");
  const std::string assign = "/deviceAppManagement/mobileApps/" + js(made.body, "id") + "/assign";
  const size_t before = tenant(law).Machines.size();
  // Even an empty assignment list triggers the onboarding. The second call must find the machine
  // already there, so the count grows by one and not by two.
  call(law, "POST", assign, R"({"mobileAppAssignments":[]})");
  call(law, "POST", assign, R"({"mobileAppAssignments":[]})");
  ASSERT_EQ(tenant(law).Machines.size(), before + 1);
  // Onboarded machines are appended, so the new one is last. Its DNS name is the device name in
  // lower case with the space kept, and aadDeviceId links it to the managed device.
  const Json& mac = tenant(law).Machines.back();
  EXPECT_EQ(mac["computerDnsName"], "macbook julia");
  EXPECT_EQ(mac["osPlatform"], "macOS");
  EXPECT_EQ(mac["aadDeviceId"], device(law, "MacBook Julia")["azureADDeviceId"]);
  EXPECT_EQ(js(mac, "id").size(), 40u);
}

TEST_F(Intune, PolicyCollections) {
  const IntuneReply configs = bakery("GET", "/deviceManagement/deviceConfigurations");
  ASSERT_EQ(configs.body["value"].size(), 2u);
  const std::string law(demo::kLawFirm.tenantId);
  const IntuneReply catalog = call(law, "GET", "/deviceManagement/configurationPolicies");
  // The catalogue lists only part of the law firm's nine policies, in the order in which they are
  // stored.
  const std::vector<std::string> names{"Edge – Sicherheitsbaseline",
                                       "OneDrive – Ordnersicherung und Anmeldung",
                                       "Pelkar – Wechseldatenträger sperren (Windows)",
                                       "Microsoft Defender Antivirus – Echtzeitschutz",
                                       "Windows LAPS – lokales Administratorkennwort"};
  ASSERT_EQ(catalog.body["value"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Json& p = catalog.body["value"][i];
    // The catalogue gives the title as name, whereas the stored policy holds it as displayName.
    EXPECT_EQ(p["name"], names[i]);
    EXPECT_EQ(p["platforms"], "windows10");
    EXPECT_GT(jf(p, "settingCount"), 0);
  }
  const std::string laps = js(catalog.body["value"][4], "id");
  const IntuneReply settings =
      call(law, "GET", "/deviceManagement/configurationPolicies/" + laps + "/settings");
  // Setting ids are positions written as strings, so the third setting has id "2". The display
  // text "Kennwortlänge: 16" appears again split into definition id and value, and the value stays
  // a string.
  EXPECT_EQ(settings.body["value"][2],
            Json::parse(R"({"_display":"Kennwortlänge: 16","id":"2","settingInstance":)"
                        R"({"settingDefinitionId":"Kennwortlänge",)"
                        R"("simpleSettingValue":{"value":"16"}}})"));

  // This is a compliance policy, yet it is fetched through deviceConfigurations: a single policy
  // is found by its id, whichever collection the path names.
  const std::string compliance = js(tenant(demo::kBakery.tenantId).Policies[0], "id");
  const std::string path = "/deviceManagement/deviceConfigurations/" + compliance;
  const IntuneReply one = bakery("GET", path);
  EXPECT_EQ(one.body["@odata.type"], "#microsoft.graph.windows10CompliancePolicy");
  // Unlike the assign call for apps, which answers 204 with no body, this one returns the stored
  // list, the same that /assignments gives afterwards.
  const IntuneReply assigned =
      bakery("POST", path + "/assign", R"({"assignments":[{"target":{"a":1}},{"target":{}}]})");
  ASSERT_EQ(assigned.body["value"].size(), 2u);
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of an
  // argument.
  EXPECT_EQ(assigned.body["value"][0]["target"], (Json{{"a", 1}}));
  EXPECT_EQ(bakery("GET", path + "/assignments").body, assigned.body);
  EXPECT_EQ(jf(bakery("GET", path + "/deviceStatusOverview").body, "errorCount"), 1);
  // The id is looked up before the rest of the path, so an unknown policy wins over the unknown
  // subpath x.
  EXPECT_EQ(bakery("GET", "/deviceManagement/deviceCompliancePolicies/nix/x").body,
            error("ResourceNotFound", "Policy not found"));
  EXPECT_EQ(bakery("GET", path + "/foo").body,
            error("BadRequest", "Nicht simuliert: GET " + path + "/foo"));
}

TEST_F(Intune, ManagedDevicesAndActions) {
  const std::string list = "/deviceManagement/managedDevices";
  EXPECT_EQ(bakery("GET", list).body["value"].size(), 5u);
  const IntuneReply two = bakery("GET", list + "?$top=2");
  EXPECT_EQ(two.body["value"].size(), 2u);
  // Two of five devices are on this page, so there must be a link to the rest.
  EXPECT_TRUE(two.body.contains("@odata.nextLink"));

  const std::string bid(demo::kBakery.tenantId);
  const std::string till = list + "/" + js(device(bid, "BRANDT-KASSE1"), "id");
  const Json apps = bakery("GET", till + "/detectedApps").body["value"];
  // Stops here if the count is wrong, since index 6 is read next.
  ASSERT_EQ(apps.size(), 7u);
  EXPECT_EQ(apps[0]["displayName"], "7-Zip 24.08 (x64)");
  EXPECT_EQ(apps[6]["displayName"], "Microsoft Teams");
  for (const Json& a : apps) {
    EXPECT_EQ(a["platform"], "windows");
    // Sizes are whole mebibytes plus one byte, for example 5 times 1048576 plus 1 = 5242881, so
    // subtracting one must leave no remainder.
    EXPECT_EQ(std::fmod(jf(a, "sizeInByte") - 1, 1048576), 0);
  }
  // The list of apps can also be asked for with POST, and a device without any gets an empty list
  // and not an error.
  const std::string phone = list + "/" + js(device(bid, "iPhone von Sabine"), "id");
  EXPECT_EQ(bakery("POST", phone + "/detectedApps").body, (Json{{"value", Json::array()}}));

  const std::string branch = list + "/" + js(device(bid, "BRANDT-FILIALE"), "id");
  const Json prot = bakery("GET", branch + "/windowsProtectionState").body;
  // The branch computer starts in a bad state on purpose: the sync further down must turn it
  // compliant, so these reads have to come first.
  EXPECT_EQ(prot["deviceState"], "fullScanRequired");
  EXPECT_EQ(prot["signatureUpdateOverdue"], true);
  const Json states = bakery("GET", branch + "/deviceCompliancePolicyStates").body["value"];
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["state"], "nonCompliant");
  EXPECT_EQ(states[0]["settingCount"], 6);
  EXPECT_EQ(states[0]["platformType"], "windows");
  EXPECT_EQ(bakery("GET", branch + "/deviceConfigurationStates").body["value"].size(), 6u);

  const IntuneReply wiped = bakery("POST", till + "/wipe");
  EXPECT_EQ(wiped.code, 204);
  EXPECT_TRUE(wiped.raw.empty());
  EXPECT_EQ(bakery("GET", till).body["managementState"], "wipePending");
  // Action names are case-sensitive.
  EXPECT_EQ(bakery("POST", till + "/Wipe").body,
            error("BadRequest", "Aktion nicht simuliert: Wipe"));
  // The device is looked up before the action, so an unknown id gives 404's usual error code even
  // though wipe itself is valid.
  EXPECT_EQ(bakery("POST", list + "/nix/wipe").body, error("ResourceNotFound", "Device not found"));
  EXPECT_EQ(bakery("POST", till).body, error("BadRequest", "Nicht simuliert: POST " + till));
  EXPECT_EQ(bakery("GET", till + "/a/b").code, 400);
  // Only the accepted wipe is recorded. The refused "Wipe" must leave no entry, and an action sent
  // without a body is stored with null.
  const Json& tillDevice = device(bid, "BRANDT-KASSE1");
  ASSERT_EQ(tillDevice["_actions"].size(), 1u);
  EXPECT_EQ(tillDevice["_actions"][0]["action"], "wipe");
  EXPECT_TRUE(tillDevice["_actions"][0]["body"].is_null());

  bakery("POST", branch + "/syncDevice");
  const Json synced = bakery("GET", branch).body;
  EXPECT_EQ(synced["complianceState"], "compliant");
  EXPECT_EQ(synced["isEncrypted"], true);
  // A real copy is needed because device() returns a live reference that the sync would change
  // too. publicCopy also makes it comparable with what a GET returns.
  const Json phoneBefore = publicCopy(device(bid, "iPhone von Sabine"));
  bakery("POST", phone + "/syncDevice");
  Json phoneAfter = bakery("GET", phone).body;
  EXPECT_NE(phoneAfter["lastSyncDateTime"], phoneBefore["lastSyncDateTime"]);
  // With the one expected difference levelled out, comparing the whole objects shows that the sync
  // changed nothing else on the phone.
  phoneAfter["lastSyncDateTime"] = phoneBefore["lastSyncDateTime"];
  EXPECT_EQ(phoneAfter, phoneBefore);

  // A body without a name is accepted and leaves the device with an empty one.
  EXPECT_EQ(bakery("POST", phone + "/setDeviceName", "{}").code, 204);
  EXPECT_EQ(bakery("GET", phone).body["deviceName"], "");
}

TEST_F(Intune, SitesAndItemPermissions) {
  // $select does not trim the entries: webUrl is still there although only id was asked for.
  const Json sites = bakery("GET", "/sites?$select=id").body["value"];
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0]["webUrl"], "https://brandt.sharepoint.com/sites/dokumente");
  EXPECT_FALSE(sites[0].contains("_driveId"));
  EXPECT_EQ(bakery("GET", "/sites/getAllSites/x").body["value"], sites);
  const std::string docs = "/sites/" + js(sites[0], "id"),
                    intranet = "/sites/" + js(sites[1], "id");
  const Json drive = bakery("GET", docs + "/drive").body;
  EXPECT_TRUE(js(drive, "id").starts_with("b!"));
  // One tebibyte, 2 to the power of 40 bytes.
  EXPECT_EQ(drive["quota"]["total"], 1099511627776.0);
  EXPECT_EQ(drive["quota"]["used"], tenant(demo::kBakery.tenantId).Sites[0]["_usedBytes"]);
  EXPECT_EQ(bakery("GET", docs + "/group").body["displayName"], "Alle Windows-Geräte");
  // The second site has no group, which is answered as an error and not as null.
  EXPECT_EQ(bakery("GET", intranet + "/group").body, error("itemNotFound", "Keine Gruppe"));
  // A known site with an unknown subpath gives NotFound, an unknown site itemNotFound, so the site
  // is resolved first.
  EXPECT_EQ(bakery("GET", docs + "/lists").body,
            error("NotFound", "Site-Unterpfad nicht simuliert"));
  EXPECT_EQ(bakery("GET", "/sites/nix/lists").body, error("itemNotFound", "Site nicht gefunden"));
  EXPECT_EQ(bakery("GET", docs + "/permissions").body["value"].size(), 1u);

  const std::string d = js(drive, "id");
  const std::string items = "/drives/" + d + "/items/";
  const Json root = bakery("GET", items + "root/children").body["value"];
  ASSERT_EQ(root.size(), 3u);
  // "root" works as an item id. Its permissions are the source of inheritance, so none of them may
  // carry inheritedFrom.
  const Json rootPerms = bakery("GET", items + "root/permissions").body["value"];
  ASSERT_EQ(rootPerms.size(), 3u);
  for (const Json& p : rootPerms) EXPECT_FALSE(p.contains("inheritedFrom"));
  EXPECT_EQ(rootPerms[1]["grantedToV2"]["siteGroup"]["displayName"], "Mitglieder von Dokumente");

  // Finds a folder's id by its name, so the tests need not know the ids. Both returns must have
  // the same type for the deduced result, hence std::string() and not "".
  auto folder = [&](std::string_view name) {
    for (const auto& [id, n] : tenant(demo::kBakery.tenantId).ItemName) {
      if (n == name) return id;
    }
    return std::string();
  };
  const Json general = bakery("GET", items + folder("Allgemein") + "/permissions").body["value"];
  ASSERT_EQ(general.size(), 3u);
  // An ordinary folder shows the root's three permissions, each lookup here pointing back to the
  // drive and the root item they come from.
  EXPECT_EQ(general[0]["inheritedFrom"], (Json{{"driveId", d}, {"id", "root"}}));
  const Json it = bakery("GET", items + folder("IT") + "/permissions").body["value"];
  // This folder has its own, shorter list of two, with one user who may write.
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[1]["id"], "p-it-u");
  EXPECT_EQ(it[1]["roles"], Json::array({"write"}));
  EXPECT_EQ(it[1]["grantedToV2"]["user"]["email"], "thomas@brandt.example");
  const Json minutes = bakery("GET", items + folder("Protokolle") + "/permissions").body["value"];
  ASSERT_EQ(minutes.size(), 4u);
  // Four entries, one more than the root has: the guest with read access comes last.
  EXPECT_EQ(minutes[3]["grantedToV2"]["user"]["id"], "ext-1");
  EXPECT_EQ(minutes[3]["roles"], Json::array({"read"}));
  EXPECT_TRUE(
      js(minutes[3]["grantedToV2"]["user"], "email").ends_with("#EXT#@brandt.onmicrosoft.com"));
  const Json archive = bakery("GET", items + folder("Archiv") + "/permissions").body["value"];
  ASSERT_EQ(archive.size(), 3u);
  // Again three entries, but with a group in the second place, so the count alone would not show
  // the difference from the root.
  EXPECT_EQ(archive[1]["grantedToV2"]["group"]["displayName"], "Alle Windows-Geräte");
  const Json shared = bakery("GET", items + folder("Freigegebenes") + "/permissions").body["value"];
  ASSERT_EQ(shared.size(), 4u);
  // The sharing link is the fourth entry and stands beside the user and group grants in the same
  // list.
  EXPECT_EQ(shared[3]["link"]["scope"], "anonymous");
  EXPECT_EQ(shared[3]["link"]["type"], "view");
  // Asking for the children of an unknown item gives an empty list, not an error.
  EXPECT_EQ(bakery("GET", items + "nix/children").body["value"], Json::array());
  EXPECT_EQ(bakery("GET", items + "nix").body,
            error("BadRequest", "Nicht simuliert: GET " + items + "nix"));
}

TEST_F(Intune, KeysPasswordsHealthAndSecurity) {
  const std::string law(demo::kLawFirm.tenantId);
  const std::string entra = js(device(law, "HARTMANN-NB-02"), "azureADDeviceId");
  const std::string keys = "/informationProtection/bitlocker/recoveryKeys";
  // Without a filter on one device the list stays empty, even though the next request shows that a
  // key exists.
  EXPECT_EQ(call(law, "GET", keys).body, (Json{{"value", Json::array()}}));
  // The filter contains spaces and quotes and must be escaped to survive in the query string.
  const Json listed =
      call(law, "GET", keys + "?$filter=" + queryEscape("deviceId eq '" + entra + "'")).body;
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["id"], "bl-" + entra);
  // The list never contains the key itself. It comes only with a request for a single entry.
  EXPECT_FALSE(listed["value"][0].contains("key"));
  const Json withPrefix = call(law, "GET", keys + "/bl-" + entra).body;
  const Json without = call(law, "GET", keys + "/" + entra).body;
  EXPECT_EQ(withPrefix["key"], without["key"]);
  // The prefix "bl-" is optional, and the answer repeats the id in the form in which it was asked
  // for.
  EXPECT_EQ(without["id"], entra);
  // One group of six digits and seven more, each after a hyphen, make 48 digits.
  EXPECT_TRUE(RE2::FullMatch(js(without, "key"), R"(\d{6}(-\d{6}){7})"));
  const std::string branch =
      js(device(demo::kBakery.tenantId, "BRANDT-FILIALE"), "azureADDeviceId");
  EXPECT_EQ(bakery("GET", keys + "/bl-" + branch).body,
            error("notFound", "Recovery key not found"));

  const Json cred = call(law, "GET", "/directory/deviceLocalCredentials/" + entra).body;
  const auto password = base64Decode(js(cred["credentials"][0], "passwordBase64"));
  // The decoded value is an optional, so it has to be checked before it is read below.
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, tenant(law).LAPS.at(entra));
  // Agrees with the length of 16 in the law firm's password policy, which PolicyCollections
  // checks.
  EXPECT_EQ(password->size(), 16u);
  const std::string phone = js(device(law, "iPhone Claudia"), "azureADDeviceId");
  EXPECT_EQ(call(law, "GET", "/directory/deviceLocalCredentials/" + phone).body,
            error("notFound", "Für dieses Gerät ist kein LAPS-Kennwort gesichert."));
  EXPECT_EQ(call(law, "GET", "/directory/deviceLocalCredentials").code, 400);

  const Json health = bakery("GET", "/admin/serviceAnnouncement/healthOverviews").body["value"];
  ASSERT_EQ(health.size(), 9u);
  EXPECT_EQ(health[0], (Json{{"id", "Exchange Online"},
                             {"service", "Exchange Online"},
                             {"status", "serviceDegradation"}}));
  EXPECT_EQ(health[8]["service"], "Microsoft 365 suite");
  for (size_t i = 1; i < 9; ++i) EXPECT_EQ(health[i]["status"], "serviceOperational");
  // The status is worked out at each request: once the only issue is resolved in the stored state,
  // the service is reported as working again.
  tenant(demo::kBakery.tenantId).Issues[0]["isResolved"] = true;
  EXPECT_EQ(bakery("GET", "/admin/serviceAnnouncement/healthOverviews").body["value"][0]["status"],
            "serviceOperational");
  const Json issues =
      bakery("GET", "/admin/serviceAnnouncement/issues?$filter=isResolved%20eq%20false").body;
  EXPECT_EQ(issues["value"].size(), 1u);
  EXPECT_EQ(bakery("GET", "/admin/serviceAnnouncement/messages").code, 400);

  const Json scores = bakery("GET", "/security/secureScores?$top=1").body["value"];
  ASSERT_EQ(scores.size(), 1u);
  // An empty score must give an empty list, not a list with one empty object.
  tenant(demo::kBakery.tenantId).Score = Json::object();
  EXPECT_EQ(bakery("GET", "/security/secureScores").body, (Json{{"value", Json::array()}}));

  // The provider has no seeded incidents; the bakery's three alerts come before the added ones.
  EXPECT_EQ(call(std::string(demo::kProviderTenantId), "GET", "/security/incidents").body,
            (Json{{"value", Json::array()}}));
  // 57 added to the three seeded alerts make 60. A page holds at most 50, even when 500 are asked
  // for, which leaves 10 for the second page.
  for (int i = 0; i < 57; ++i) {
    tenant(demo::kBakery.tenantId).XdrAlerts.push_back(Json{{"id", i}, {"_x", 1}});
  }
  const Json first = bakery("GET", "/security/alerts_v2?$top=500").body;
  ASSERT_EQ(first["value"].size(), 50u);
  // Index 3 is the first added alert, and its underscore key has to be stripped from the answer.
  EXPECT_FALSE(first["value"][3].contains("_x"));
  const std::string next = js(first, "@odata.nextLink");
  ASSERT_FALSE(next.empty());
  // The link contains the host and version, which call() adds itself, so only the part from
  // /security on is passed.
  const Json second = bakery("GET", next.substr(next.find("/security"))).body;
  EXPECT_EQ(second["value"].size(), 10u);
}

TEST_F(Intune, PrinterScriptAndRunStates) {
  const Json scripts = bakery("GET", "/deviceManagement/deviceHealthScripts").body["value"];
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0]["id"], "dhs-printer-inventory");
  EXPECT_EQ(scripts[0]["displayName"], "Pelkar – Drucker-Inventar");
  EXPECT_EQ(base64Decode(js(scripts[0], "detectionScriptContent")), std::string(printerScript));

  // The id "x" is not the script's, but it still gets the run states: for a tenant that has the
  // script, the id in this path is not compared.
  const Json runs =
      bakery("GET", "/deviceManagement/deviceHealthScripts/x/deviceRunStates").body["value"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["managedDevice"]["deviceName"], "BRANDT-KASSE1");
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // are fixed as well.
  EXPECT_EQ(runs[0]["preRemediationDetectionScriptOutput"],
            R"([{"n":"HP LaserJet Pro M428fdw","d":"HP LaserJet Pro M428-M429 PCL-6",)"
            R"("p":"IP_192.168.12.50","ip":"192.168.12.50","s":false,"sn":"","df":true,)"
            R"("t":"Local"},{"n":"EPSON TM-m30III Receipt","d":"EPSON TM-m30III Receipt6",)"
            R"("p":"USB001","ip":"","s":false,"sn":"","df":false,"t":"Local"}])");
  // The id of a run state is the script's id and the device's id joined by a colon, whatever id
  // the path used.
  EXPECT_EQ(js(runs[0], "id"), "dhs-printer-inventory:" + js(runs[0]["managedDevice"], "id"));

  const Json nb2 = parseJson(simPrinterOutput(demo::kLawFirm.tenantId, "HARTMANN-NB-02"));
  ASSERT_EQ(nb2.size(), 2u);
  EXPECT_EQ(nb2[0]["n"], "Kyocera ECOSYS M5526cdw");
  EXPECT_EQ(nb2[1]["n"], "Kyocera ECOSYS P2040dn (Sekretariat)");
  EXPECT_EQ(parseJson(simPrinterOutput(demo::kLawFirm.tenantId, "HARTMANN-NB-01")).size(), 1u);
  // Where there is no printer data the output is the text null, which still parses as JSON, and
  // not an empty string.
  EXPECT_EQ(simPrinterOutput(demo::kProviderTenantId, "X"), "null");

  const std::string practice(demo::kPractice.tenantId);
  EXPECT_EQ(call(practice, "GET", "/deviceManagement/deviceHealthScripts").body,
            (Json{{"value", Json::array()}}));
  // Even the right script id fails here, because this tenant has no script at all.
  EXPECT_EQ(call(practice, "GET",
                 "/deviceManagement/deviceHealthScripts/dhs-printer-inventory/deviceRunStates")
                .body,
            error("ResourceNotFound", "Script not found"));
  // The script alone cannot be fetched, and this message gives the path without the method in
  // front of it, unlike those for apps, policies and devices.
  EXPECT_EQ(bakery("GET", "/deviceManagement/deviceHealthScripts/dhs-printer-inventory").body,
            error("BadRequest",
                  "Nicht simuliert: /deviceManagement/deviceHealthScripts/dhs-printer-inventory"));
}

}  // namespace
}  // namespace pelkar
