// The tenant settings of the simulator: the seed per tenant class, the Graph settings routes
// (PIM, expiry sources, Intune creation), the Exchange settings cmdlets and AI governance.

#include <gtest/gtest.h>

#include "base/msgraph.h"
#include "m365sim/core/cfg.h"
#include "m365sim/graph/ai.h"
#include "m365sim/graph/baseline.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kBakeryId;
using testing::kLawFirmId;
using testing::kPracticeId;
using testing::kProviderId;
using testing::SimAnswer;

// The role that the PIM test assigns. The expected schedule entry of the emergency account repeats
// the same id as a literal.
constexpr char kGlobalAdmin[] = "62e90394-69f5-4237-9190-012177145e10";

// A fixed clock, so that dates "in n days" can be compared as text.
Time fixedNow() {
  // The literal is well formed, so the result is dereferenced without a check.
  return *parseRFC3339("2026-11-02T09:30:00Z");
}

// Counts in steps of 24 hours from the fixed clock, and a negative number gives a past date. For
// example, 19 leads to 21 November 2026 at 09:30 UTC and -38 to 25 September.
std::string inDays(int d) {
  return formatRFC3339(fixedNow().add(std::chrono::hours(24) * d));
}

// GoogleTest builds a new fixture for each test, so every test starts with a freshly seeded
// simulator and may change it at will. Within one test the changes add up, and the order of the
// calls matters.
class Settings : public ::testing::Test {
 protected:
  // The clock is handed over as a function, so seeded expiry dates and those from inDays start
  // from the same instant.
  std::unique_ptr<msSim> sim = testing::quickSim(fixedNow);

  // The tenant is chosen by the bearer token alone: "Bearer sim.", the tenant id, then ".x". A
  // null body sends no text at all, whereas Json::object() sends "{}"; tests that need a parsable
  // body must pass the latter.
  SimAnswer call(const std::string& method, const std::string& path, const Json& body = nullptr,
                 const std::string& tenant = kLawFirmId) {
    return testing::simCall(*sim, method, "/sim/graph.microsoft.com/v1.0/" + path,
                            "Bearer sim." + tenant + ".x", body.is_null() ? "" : body.dump());
  }
  Json get(const std::string& path, const std::string& tenant = kLawFirmId) {
    // The status check does not stop the test, so the path and the body are printed and the caller
    // goes on. An empty body becomes null instead of a parse error.
    const SimAnswer a = call("GET", path, nullptr, tenant);
    EXPECT_EQ(a.code, 200) << path << ": " << a.body;
    return a.body.empty() ? Json() : Json::parse(a.body);
  }
  Json list(const std::string& path, const std::string& tenant = kLawFirmId) {
    // An answer without "value" yields null here, which then differs from an expected empty array.
    return get(path, tenant)["value"];
  }
  // One cmdlet through the Exchange endpoint.
  SimAnswer cmdlet(const std::string& name, const Json& params = Json::object(),
                   const std::string& tenant = kLawFirmId) {
    // Exchange takes every cmdlet at one URL; the name and its parameters travel inside
    // CmdletInput. The reply still depends on the tenant in the token.
    const Json body{{"CmdletInput", {{"CmdletName", name}, {"Parameters", params}}}};
    return testing::simCall(*sim, "POST",
                            "/sim/outlook.office365.com/adminapi/beta/x/InvokeCommand",
                            "Bearer sim." + tenant + ".x", body.dump());
  }
  // For cmdlets that read: sends no parameters, expects success and returns the list inside the
  // answer. Use cmdlet() where the status or an error is what matters.
  Json value(const std::string& name, const std::string& tenant = kLawFirmId) {
    const SimAnswer a = cmdlet(name, Json::object(), tenant);
    EXPECT_EQ(a.code, 200) << name << ": " << a.body;
    return Json::parse(a.body)["value"];
  }
  static Json error(const SimAnswer& a) { return Json::parse(a.body)["error"]; }
  // Gives a reference into the running simulator, so tests can look at or damage the stored data
  // directly. It must not be kept once `sim` is replaced. An unknown id throws.
  simTenant& tenant(const std::string& id = kLawFirmId) { return sim->tenants.at(id); }
  // Rows count from 1, so userId(1) is Users[0]. Row 0 would wrap around to a huge index, and at()
  // throws.
  std::string userId(size_t row, const std::string& t = kLawFirmId) {
    return tenant(t).Users.at(row - 1)["id"];
  }
};

// --- The seed ---

struct SeedRow {
  // Compared through std::string further down, because comparing two char pointers would compare
  // addresses.
  const char* id;
  size_t ca;
  // The state of the second policy, index 1. The first has the same name in all four tenants.
  const char* caState2;
  // A double holds 2147483647 exactly, and JSON numbers compare by value, so it matches a stored
  // integer too.
  double validity;
  const char* invites;
  bool createsApps;
  const char* fido2;
  const char* sharing;
  bool safeLinks;
  bool dkim;
  // Used for the policies and for the rules, as the seed has as many of one as of the other.
  size_t retention;
  double quota;
  size_t groupSettings;
  bool secureByDefault;
  bool localAdminPassword;
};

TEST_F(Settings, SeedDiffersByTenantClass) {
  const SeedRow rows[] = {
      {kLawFirmId, 6, "enabled", 2147483647, "adminsAndGuestInviters", false, "enabled",
       "existingExternalUserSharingOnly", true, true, 2, 20, 1, true, true},
      {kBakeryId, 2, "enabledForReportingButNotEnforced", 90, "everyone", true, "disabled",
       "externalUserAndGuestSharing", false, true, 1, 50, 0, false, true},
      {kPracticeId, 3, "enabled", 90, "adminsGuestInvitersAndAllMembers", true, "disabled",
       "externalUserSharingOnly", true, false, 0, 50, 0, false, false},
      {kProviderId, 3, "enabled", 90, "adminsAndGuestInviters", false, "enabled",
       "externalUserSharingOnly", true, true, 2, 50, 0, false, true},
  };
  for (const SeedRow& r : rows) {
    SCOPED_TRACE(r.id);
    // The settings are reached through the tenant and not through a route, so this test does not
    // depend on any handler.
    const simCfg& c = tenant(r.id).cfg();
    // Stops this test before index 1 is read from a list that is too short.
    ASSERT_EQ(c.ca.size(), r.ca);
    EXPECT_EQ(c.ca[1]["state"], r.caState2);
    EXPECT_EQ(c.ca[0]["displayName"], "MFA für alle Benutzer");
    // Index 1 is the onmicrosoft.com domain; the tenant's own domain comes first.
    EXPECT_EQ(c.domains.at(1)["passwordValidityPeriodInDays"], r.validity);
    EXPECT_EQ(c.authz["allowInvitesFrom"], r.invites);
    EXPECT_EQ(c.authz["defaultUserRolePermissions"]["allowedToCreateApps"], r.createsApps);
    // Index 1 is the Fido2 entry, so the order of this list is part of what is tested.
    EXPECT_EQ(c.authMethods["authenticationMethodConfigurations"][1]["state"], r.fido2);
    EXPECT_EQ(c.spo["sharingCapability"], r.sharing);
    EXPECT_EQ(c.exo["SafeLinks"], r.safeLinks);
    EXPECT_EQ(c.exo["DkimEnabled"], r.dkim);
    // All tenants carry the same number of Exchange keys. A new key in the seed needs a new number
    // here.
    EXPECT_EQ(c.exo.size(), 21u);
    EXPECT_EQ(c.retention.size(), r.retention);
    EXPECT_EQ(c.retRules.size(), r.retention);
    EXPECT_EQ(c.devReg["userDeviceQuota"], r.quota);
    EXPECT_EQ(c.groupSettings.size(), r.groupSettings);
    EXPECT_EQ(c.dmSettings["settings"]["secureByDefault"], r.secureByDefault);
    EXPECT_EQ(c.devReg["localAdminPassword"]["isEnabled"], r.localAdminPassword);
    // True for the law firm and false for the other three.
    EXPECT_EQ(c.enrollCfgs.at(0)["windowsRestriction"]["personalDeviceEnrollmentBlocked"],
              r.id == std::string(kLawFirmId));
    // The first eight characters of the tenant id make the seeded ids unique per tenant: the law
    // firm's becomes 7a4e9c21_DefaultLimit, which later tests use in paths.
    EXPECT_EQ(c.enrollCfgs.at(1)["id"], std::string(r.id).substr(0, 8) + "_DefaultLimit");
    for (const Json& p : c.ca) EXPECT_TRUE(p["id"].get<std::string>().starts_with("ca-"));
  }
}

// Pins exact texts and the difference between an absent key, an empty list and a value, since a
// client of Graph can tell them apart.
TEST_F(Settings, SeedShapesKeysAndTexts) {
  const simCfg& law = tenant().cfg();
  const char* names[] = {"MFA für alle Benutzer",      "Legacy-Authentifizierung blockieren",
                         "MFA für Administratoren",    "Admin-Sitzungen 4 Stunden",
                         "Nur konforme Geräte (Test)", "Gerätecode-Flow blockieren"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(law.ca[i]["displayName"], names[i]);
  // This policy works through its session length of four hours and grants nothing, so the key is
  // left out. The first policy is the opposite case.
  EXPECT_FALSE(law.ca[3].contains("grantControls"));
  EXPECT_EQ(law.ca[3]["sessionControls"]["signInFrequency"]["value"], 4);
  // The session policy is aimed at the same people as the one before it, so changing the
  // conditions of one means changing both.
  EXPECT_EQ(law.ca[3]["conditions"], law.ca[2]["conditions"]);
  EXPECT_FALSE(law.ca[0].contains("sessionControls"));
  // Two methods in one comma-separated text, not an array.
  EXPECT_EQ(law.ca[5]["conditions"]["authenticationFlows"]["transferMethods"],
            "deviceCodeFlow,authenticationTransfer");
  EXPECT_EQ(law.ca[1]["conditions"]["clientAppTypes"],
            Json::array({"exchangeActiveSync", "other"}));
  // The 20 characters of the date plus the two quotes of the JSON text make 22; fractions of a
  // second would break this.
  EXPECT_EQ(toJson(law.ca[0]["createdDateTime"]).size(), 22u);  // "YYYY-MM-DDThh:mm:ssZ"

  EXPECT_EQ(law.domains[0]["id"], "kanzlei-hartmann.example");
  // The flag that does not apply is missing, not false, on either domain.
  EXPECT_FALSE(law.domains[0].contains("isInitial"));
  EXPECT_EQ(law.domains[1]["id"], "kanzlei-hartmann.onmicrosoft.com");
  EXPECT_FALSE(law.domains[1].contains("isDefault"));
  EXPECT_EQ(law.domains[1]["isInitial"], true);

  // Empty lists are arrays, and texts stay texts.
  EXPECT_EQ(toJson(law.authz["defaultUserRolePermissions"]["permissionGrantPoliciesAssigned"]),
            "[]");
  // Compared as serialised text, so that a null or an empty object in this place shows up as a
  // difference.
  EXPECT_EQ(toJson(law.exo["IPAllowList"]), "[]");
  EXPECT_EQ(toJson(law.retention[0]["SharePointLocation"]), "[]");
  // The duration is a text of digits. The rule created in a later test has to end up in the same
  // form.
  EXPECT_EQ(law.retRules[0]["RetentionDuration"], "3650");
  // A rule refers to its policy by id, not by name.
  EXPECT_EQ(law.retRules[1]["Policy"], "ret-7a4e9c21-spo");
  const Json& values = law.groupSettings[0]["values"];
  // The banned words form one text with tabs between them.
  EXPECT_EQ(values[1]["value"], "kanzlei\thartmann\tpasswort\tsommer\twinter");
  EXPECT_EQ(values[2]["value"], "10");
  EXPECT_EQ(law.groupSettings[0]["id"], "gs-7a4e9c21");
  EXPECT_EQ(tenant(kBakeryId).cfg().exo["IPAllowList"], Json::array({"203.0.113.10"}));
  EXPECT_EQ(tenant(kBakeryId).cfg().authz["defaultUserRolePermissions"]["allowedToCreateTenants"],
            false);

  // A tenant of no class, with a domain of several labels.
  simTenant other;
  // This id belongs to none of the four seeded tenants, so the general defaults apply.
  other.ID = "0123abcd-0000-4000-8000-000000000000";
  other.Domain = "a.b.example";
  const simCfg& o = other.cfg();
  // The settings are made on the first call and kept. A second call must return the same object,
  // or changes made through the first reference would be lost.
  EXPECT_EQ(&o, &other.cfg());
  EXPECT_EQ(o.ca.size(), 3u);
  // The onmicrosoft.com name takes the first label of the domain: "a.b.example" gives "a". Without
  // a domain the label is empty, as the tenant `bare` shows below.
  EXPECT_EQ(o.domains[1]["id"], "a.onmicrosoft.com");
  EXPECT_EQ(o.authz["defaultUserRolePermissions"]["allowedToCreateTenants"], true);
  EXPECT_EQ(o.authz["defaultUserRolePermissions"]["permissionGrantPoliciesAssigned"],
            Json::array({"ManagePermissionGrantsForSelf.microsoft-user-default-legacy"}));
  EXPECT_EQ(o.retention.size(), 2u);
  simTenant bare;
  bare.ID = other.ID;
  EXPECT_EQ(bare.cfg().domains[1]["id"], ".onmicrosoft.com");
}

// If seeding the settings took numbers from the generator behind the demo data, the data made
// after it would shift. Two simulators, one with early seeding and one without, must therefore
// hold the same data.
TEST_F(Settings, SeedingDrawsNothingFromTheDemoGenerator) {
  // Collects the lists to be compared, tenant by tenant. A generated list that is not named here
  // is not covered by the comparison.
  const auto snapshot = [](msSim& s) {
    Json out = Json::array();
    for (auto& [id, t] : s.tenants) {
      // Device control draws its ids anew at every start, by design.
      Json policies = Json::array();
      for (const Json& p : t.Policies) {
        if (js(p, "displayName") != "Pelkar – Wechseldatenträger sperren (Windows)") {
          policies.push_back(p);
        }
      }
      out.push_back(Json{{"policies", policies},
                         {"apps", t.Apps},
                         {"alerts", t.MdeAlerts},
                         {"issues", t.Issues},
                         {"quarantine", t.Quarantine},
                         {"perms", t.MbxPerms},
                         {"score", t.Score}});
    }
    return out;
  };
  auto plain = newSim(fixedNow);
  bool ran = false;
  // The hook gets the simulator while newSim is still running, and here it seeds the settings of
  // every tenant at that point.
  auto hooked = newSim(fixedNow, [&ran](msSim& s) {
    for (auto& [id, t] : s.tenants) t.cfg();
    ran = true;
  });
  // Had the hook never run, the comparison would be between two plain simulators and would prove
  // nothing.
  ASSERT_TRUE(ran);
  EXPECT_EQ(snapshot(*plain), snapshot(*hooked));
  // Guards against two empty snapshots comparing equal.
  EXPECT_NE(snapshot(*plain)[0]["policies"].size(), 0u);
}

// --- Graph routes ---

TEST_F(Settings, GraphRoutesInTheirOrder) {
  struct Case {
    const char* method;
    const char* path;
    int code;
    const char* probe;  // a key of the answer, or "" for none
  };
  // The rows run one after another on the same simulator and tenant. Each sends an empty object,
  // so the PATCH rows carry no value to store.
  const Case cases[] = {
      {"PATCH", "identity/conditionalAccess/policies/nix", 404, "error"},
      {"PATCH", "identity/conditionalAccess/policies", 200, "value"},
      {"GET", "identity/conditionalAccess/policies/x/y", 200, "value"},
      {"DELETE", "identity/conditionalAccess/policies/x", 200, "value"},
      {"POST", "_sim/sspr", 204, ""},
      {"GET", "roleManagement/directory/roleEligibilitySchedules", 200, "value"},
      {"PUT", "roleManagement/directory/roleAssignmentSchedules", 400, "error"},
      {"PATCH", "policies/authorizationPolicy", 204, ""},
      {"GET", "policies/authorizationPolicy", 200, "defaultUserRolePermissions"},
      {"DELETE", "deviceManagement/applePushNotificationCertificate", 200, "topicIdentifier"},
      {"GET", "applications/x/y", 200, "value"},
      {"GET", "directory/subscriptions", 200, "value"},
      {"PATCH", "policies/deviceRegistrationPolicy", 200, "userDeviceQuota"},
      {"POST", "groupSettings/x", 200, "value"},
      {"GET", "deviceManagement", 200, "settings"},
      {"GET", "deviceManagement/deviceEnrollmentConfigurations", 200, "value"},
      {"PATCH", "policies/authenticationMethodsPolicy/other", 200,
       "authenticationMethodConfigurations"},
      {"PATCH", "policies/identitySecurityDefaultsEnforcementPolicy", 200, "isEnabled"},
      {"GET", "domains/x", 200, "value"},
      {"PATCH", "admin/sharepoint/settings", 200, "sharingCapability"},
      {"POST", "deviceAppManagement/iosManagedAppProtections/x/assign", 204, ""},
      {"GET", "deviceAppManagement/androidManagedAppProtections", 200, "value"},
      // Not this handler's: the core answers, or nobody.
      {"GET", "deviceManagement/deviceConfigurations", 200, "value"},
      {"POST", "deviceManagement/deviceConfigurations/x", 404, "error"},
      {"GET", "nowhere", 400, "error"},
  };
  // Many paths answer with their read view for a method they do not treat specially: a DELETE on
  // the push certificate returns the certificate. A method given its own branch later changes the
  // code expected here.
  for (const Case& c : cases) {
    const SimAnswer a = call(c.method, c.path, Json::object());
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path << ": " << a.body;
    // An empty probe means the reply must have no body at all, as a 204 requires.
    if (*c.probe) {
      EXPECT_TRUE(Json::parse(a.body).contains(c.probe)) << c.path << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, "") << c.path;
    }
  }
  // The version prefix makes no difference.
  EXPECT_EQ(testing::simCall(*sim, "GET", "/sim/graph.microsoft.com/beta/domains",
                             "Bearer sim." + std::string(kLawFirmId) + ".x")
                .body,
            call("GET", "domains").body);
}

TEST_F(Settings, SettingsChangesAndMerges) {
  // A reference to the live settings, so each request's effect can be read without another
  // request.
  simCfg& c = tenant().cfg();
  // A created policy keeps an "id" sent with it; a PATCH merges into it.
  SimAnswer a = call("POST", "identity/conditionalAccess/policies",
                     {{"id", "mine"}, {"displayName", "Neu"}, {"state", "disabled"}});
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(Json::parse(a.body)["id"], "mine");
  // The sent id is the address of the policy from now on. The PATCH names the state alone, and the
  // display name has to survive.
  EXPECT_EQ(call("PATCH", "identity/conditionalAccess/policies/mine", {{"state", "enabled"}}).code,
            204);
  EXPECT_EQ(c.ca.back()["state"], "enabled");
  EXPECT_EQ(c.ca.back()["displayName"], "Neu");
  // Six seeded policies and the one created above.
  EXPECT_EQ(list("identity/conditionalAccess/policies").size(), 7u);

  // The permissions are merged one level deeper: one key is sent, and its neighbour
  // allowedToReadOtherUsers stays. Replacing the whole object would lose it.
  call("PATCH", "policies/authorizationPolicy",
       {{"allowInvitesFrom", "none"},
        {"defaultUserRolePermissions", {{"allowedToCreateApps", true}}}});
  EXPECT_EQ(c.authz["allowInvitesFrom"], "none");
  EXPECT_EQ(c.authz["defaultUserRolePermissions"]["allowedToCreateApps"], true);
  EXPECT_EQ(c.authz["defaultUserRolePermissions"]["allowedToReadOtherUsers"], true);

  // The method is found despite the small letter in the path. The id in the body is dropped, so
  // "Fido2" stays, and comparing the whole object shows that nothing else crept in.
  call("PATCH", "policies/authenticationMethodsPolicy/authenticationMethodConfigurations/fido2",
       {{"state", "disabled"}, {"id", "x"}});
  EXPECT_EQ(c.authMethods["authenticationMethodConfigurations"][1],
            Json::parse(R"({"@odata.type":"#microsoft.graph.fido2AuthenticationMethodConfiguration",
                "id":"Fido2","state":"disabled"})"));

  // This policy is changed by PUT. The PATCH is answered but leaves the quota at 20, and the PUT
  // then sets it to 5.
  call("PATCH", "policies/deviceRegistrationPolicy", {{"userDeviceQuota", 5}});
  EXPECT_EQ(c.devReg["userDeviceQuota"], 20);
  call("PUT", "policies/deviceRegistrationPolicy", {{"userDeviceQuota", 5}});
  EXPECT_EQ(c.devReg["userDeviceQuota"], 5);

  // The request has no display name, and the answer supplies one.
  a = call("POST", "groupSettings", {{"templateId", "t"}, {"values", Json::array()}});
  EXPECT_EQ(a.code, 201);
  const Json made = Json::parse(a.body);
  EXPECT_EQ(made["displayName"], "Password Rule Settings");
  EXPECT_EQ(call("PATCH", "groupSettings/" + made["id"].get<std::string>(),
                 {{"values", Json::array({{{"name", "x"}}})}})
                .code,
            204);
  EXPECT_EQ(c.groupSettings.back()["values"].size(), 1u);

  // The first PATCH switches the flag, and the second sends a number where an object belongs. It
  // must be ignored, so that the object and the value false remain.
  call("PATCH", "deviceManagement", {{"settings", {{"secureByDefault", false}}}});
  call("PATCH", "deviceManagement", {{"settings", 3}});
  EXPECT_EQ(get("deviceManagement")["settings"]["secureByDefault"], false);

  // The limit is taken over, but the type is not, since it tells clients which kind of
  // configuration they are reading.
  call("PATCH", "deviceManagement/deviceEnrollmentConfigurations/7a4e9c21_DefaultLimit",
       {{"limit", 5}, {"@odata.type", "x"}});
  EXPECT_EQ(c.enrollCfgs[1]["limit"], 5);
  EXPECT_EQ(c.enrollCfgs[1]["@odata.type"], "#microsoft.graph.deviceEnrollmentLimitConfiguration");

  // Domain names match in any letter case. A null is stored as a value and does not delete the
  // key.
  call("PATCH", "domains/KANZLEI-HARTMANN.EXAMPLE", {{"passwordValidityPeriodInDays", nullptr}});
  EXPECT_TRUE(c.domains[0]["passwordValidityPeriodInDays"].is_null());
  const SimAnswer spo =
      call("PATCH", "admin/sharepoint/settings", {{"sharingCapability", "disabled"}});
  // Unlike most changes here, this one returns the full settings after the merge, followed by a
  // line break.
  EXPECT_EQ(spo.body, toJson(c.spo) + "\n");
  EXPECT_EQ(c.spo["sharingCapability"], "disabled");
}

TEST_F(Settings, PimAndRoleAssignments) {
  const std::string u1 = userId(1);
  // An active assignment may be removed once the person holds an eligible one. Without that order
  // an administrator could end up with no way back to the role, so the first attempt is refused.
  SimAnswer a = call("POST", "roleManagement/directory/roleAssignmentScheduleRequests",
                     {{"action", "adminRemove"}, {"principalId", u1}});
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(Json::parse(a.body), Json::parse(R"({"error":{"code":"RoleAssignmentDoesNotExist",
      "message":"Zuerst berechtigte Zuweisung anlegen"}})"));
  a = call("POST", "roleManagement/directory/roleAssignmentScheduleRequests",
           {{"action", "adminAssign"}, {"principalId", u1}});
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(error(a)["message"], "Aktion im Simulator nicht unterstützt");

  // Returns the ids in list order, which the comparisons below include.
  const auto ids = [&](const std::string& kind) {
    std::vector<std::string> out;
    for (const Json& e : list("roleManagement/directory/" + kind)) out.push_back(e["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // Two administrators and two emergency accounts, all permanently active, and nobody eligible at
  // the start.
  EXPECT_EQ(ids("roleAssignmentSchedules"),
            (V{"rs-" + u1, "rs-" + userId(2), "rs-bg-0", "rs-bg-1"}));
  EXPECT_EQ(ids("roleEligibilitySchedules"), V{});

  // Making the first user eligible already moves the entry from the active list to the eligible
  // one. The removal after it then succeeds.
  a = call("POST", "roleManagement/directory/roleEligibilityScheduleRequests",
           {{"action", "adminAssign"}, {"principalId", u1}});
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(Json::parse(a.body)["status"], "Provisioned");
  EXPECT_EQ(ids("roleEligibilitySchedules"), V{"rs-" + u1});
  EXPECT_EQ(ids("roleAssignmentSchedules"), (V{"rs-" + userId(2), "rs-bg-0", "rs-bg-1"}));
  EXPECT_EQ(call("POST", "roleManagement/directory/roleAssignmentScheduleRequests",
                 {{"action", "adminRemove"}, {"principalId", u1}})
                .code,
            201);

  // Index 1, because the first user has left the list and the second user now stands at index 0.
  const Json bg = list("roleManagement/directory/roleAssignmentSchedules")[1];
  // The whole entry is compared. The ids count from 0 while the names count from 1, so rs-bg-0 is
  // "Notfallkonto 1".
  EXPECT_EQ(bg, Json::parse(R"({"id":"rs-bg-0","principalId":"bg-7a4e9c21-0",
      "roleDefinitionId":"62e90394-69f5-4237-9190-012177145e10","directoryScopeId":"/",
      "assignmentType":"Assigned","scheduleInfo":{"expiration":{"type":"noExpiration"}},
      "principal":{"@odata.type":"#microsoft.graph.user","displayName":"Notfallkonto 1",
      "userPrincipalName":"notfall1@kanzlei-hartmann.onmicrosoft.com"}})"));

  // By principal name in other letter case.
  a = call("POST", "roleManagement/directory/roleAssignments",
           {{"principalId", "STEFAN.VOGEL@Kanzlei-Hartmann.example"},
            {"roleDefinitionId", kGlobalAdmin}});
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(Json::parse(a.body)["principalId"], userId(3));
  // Another role is accepted as well but adds no entry: the last schedule read below is still that
  // of the third user.
  EXPECT_EQ(call("POST", "roleManagement/directory/roleAssignments",
                 {{"principalId", userId(4)}, {"roleDefinitionId", "other"}})
                .code,
            201);
  // A principal that is neither a known id nor a known name is refused.
  EXPECT_EQ(error(call("POST", "roleManagement/directory/roleAssignments",
                       {{"principalId", "x"}}))["code"],
            "Request_BadRequest");
  const Json extra = list("roleManagement/directory/roleAssignmentSchedules").back();
  EXPECT_EQ(extra["principal"]["id"], userId(3));
  EXPECT_FALSE(extra.contains("memberType"));

  // The members follow the active assignments. The first user, now merely eligible, is missing,
  // and the third, added above, comes last.
  const Json members = list("directoryRoles")[0]["members"];
  V got;
  for (const Json& m : members) got.push_back(m["id"]);
  EXPECT_EQ(got, (V{userId(2), "bg-7a4e9c21-0", "bg-7a4e9c21-1", userId(3)}));

  // Other tenants keep their seeded numbers after all the changes to the law firm.
  EXPECT_EQ(list("roleManagement/directory/roleAssignmentSchedules", kBakeryId).size(), 3u);
  EXPECT_EQ(list("roleManagement/directory/roleAssignmentSchedules", kPracticeId).size(), 2u);
}

// Tenants differ in which expiring items they own. A missing certificate is an error 404, whereas
// missing tokens give an empty list with 200.
TEST_F(Settings, ExpirySourcesAndSspr) {
  Json apns = get("deviceManagement/applePushNotificationCertificate");
  EXPECT_EQ(apns["expirationDateTime"], inDays(19));
  EXPECT_EQ(apns["topicIdentifier"], "com.apple.mgmt.External.7a4e9c21");
  EXPECT_EQ(apns["appleIdentifier"], "it@kanzlei-hartmann.example");
  EXPECT_EQ(
      get("deviceManagement/applePushNotificationCertificate", kBakeryId)["expirationDateTime"],
      inDays(210));
  for (const char* t : {kPracticeId, kProviderId}) {
    const SimAnswer a =
        call("GET", "deviceManagement/applePushNotificationCertificate", nullptr, t);
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(error(a)["message"], "Kein Apple-MDM-Push-Zertifikat");
  }
  const Json dep = list("deviceManagement/depOnboardingSettings");
  ASSERT_EQ(dep.size(), 1u);
  EXPECT_EQ(dep[0]["id"], "dep-1");
  // The enrolment token belongs to the law firm and the app token to the bakery, so each list is
  // seen both filled and empty.
  EXPECT_EQ(dep[0]["tokenExpirationDateTime"], inDays(74));
  EXPECT_EQ(list("deviceManagement/depOnboardingSettings", kBakeryId), Json::array());
  const Json vpp = list("deviceAppManagement/vppTokens", kBakeryId);
  ASSERT_EQ(vpp.size(), 1u);
  EXPECT_EQ(vpp[0]["expirationDateTime"], inDays(9));
  EXPECT_EQ(vpp[0]["organizationName"], "Bäckerei Brandt GmbH");
  EXPECT_EQ(list("deviceAppManagement/vppTokens"), Json::array());

  const Json apps = list("applications", kBakeryId);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["passwordCredentials"][0]["endDateTime"], inDays(24));
  EXPECT_EQ(apps[1]["displayName"], "Scanner an E-Mail");
  // Already expired for 38 days, so that an overdue secret can be shown too.
  EXPECT_EQ(apps[1]["passwordCredentials"][0]["endDateTime"], inDays(-38));
  EXPECT_EQ(list("applications").size(), 1u);

  const Json subs = list("directory/subscriptions");
  // One subscription per licence in the tenant.
  ASSERT_EQ(subs.size(), tenant().Skus.size());
  EXPECT_EQ(subs[0]["nextLifecycleDateTime"], inDays(97));
  const Json bakery = list("directory/subscriptions", kBakeryId);
  ASSERT_EQ(bakery.size(), 3u);  // with the Copilot licence
  EXPECT_EQ(bakery[1]["nextLifecycleDateTime"], inDays(122));
  EXPECT_EQ(bakery[2]["skuPartNumber"], "Microsoft_365_Copilot");
  EXPECT_EQ(subs[0]["totalLicenses"], tenant().Skus[0]["prepaidUnits"]["enabled"]);
  // Damages the stored licence on purpose. The count must then read 0 while the list still
  // answers.
  tenant().Skus[0]["prepaidUnits"] = "x";
  EXPECT_EQ(list("directory/subscriptions")[0]["totalLicenses"], 0);

  // Reads the first user's entry, taken anew at each call so that it reflects the latest switch.
  const auto ssprOn = [&] {
    return list("reports/authenticationMethods/userRegistrationDetails")[0]["isSsprEnabled"];
  };
  EXPECT_EQ(call("POST", "_sim/sspr", {{"enabled", true}}).code, 204);
  EXPECT_EQ(ssprOn(), true);
  // Only a JSON true switches it on. The text "true" counts as off, and since the state was on
  // before, the change is visible.
  EXPECT_EQ(call("POST", "_sim/sspr", {{"enabled", "true"}}).code, 204);
  EXPECT_EQ(ssprOn(), false);
}

TEST_F(Settings, IntuneCreation) {
  simTenant& t = tenant();
  // The compliance state of each device with the given system, in list order.
  const auto os = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const Json& d : t.Devices) {
      if (d["operatingSystem"] == name) out.push_back(d["complianceState"]);
    }
    return out;
  };
  // All devices start as noncompliant, so that any state changed by a new policy stands out.
  for (Json& d : t.Devices) d["complianceState"] = "noncompliant";
  // A policy for macOS must leave the Windows devices alone.
  SimAnswer a = call("POST", "deviceManagement/deviceCompliancePolicies",
                     {{"@odata.type", "#microsoft.graph.macOSCompliancePolicy"}});
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(os("Windows"), std::vector<std::string>(os("Windows").size(), "noncompliant"));
  a = call("POST", "deviceManagement/deviceCompliancePolicies",
           {{"@odata.type", "#microsoft.graph.windows10CompliancePolicy"}, {"displayName", "W"}});
  EXPECT_EQ(a.code, 201);
  const Json made = Json::parse(a.body);
  // Keys with a leading underscore are the simulator's own notes on a policy and must not reach
  // the client.
  for (const auto& [k, v] : made.items()) EXPECT_NE(k.front(), '_') << k;
  EXPECT_EQ(made["id"].get<std::string>().size(), 36u);
  // Two empty lists would be equal too, so at least one Windows device is required.
  ASSERT_FALSE(os("Windows").empty());
  EXPECT_EQ(os("Windows"), std::vector<std::string>(os("Windows").size(), "compliant"));
  for (const Json& d : t.Devices) {
    if (d["operatingSystem"] != "Windows") {
      EXPECT_EQ(d["complianceState"], "noncompliant");
    }
  }
  // The new policy is pending for every device of the tenant, including those that do not run
  // Windows.
  EXPECT_EQ(t.Policies.back()["_overview"]["pendingCount"], t.Devices.size());
  EXPECT_EQ(t.Policies.back()["_kind"], "compliance");
  EXPECT_EQ(list("deviceManagement/managedDevices").size(), t.Devices.size());

  // A catalogue policy is named by "name", has its settings nested, and must come back with
  // "displayName" and without them.
  a = call("POST", "deviceManagement/configurationPolicies",
           {{"name", "Katalog"},
            {"settings",
             Json::array({{{"settingInstance",
                            {{"settingDefinitionId", "device_vendor_msft_a"},
                             {"choiceSettingValue", {{"value", "device_vendor_msft_a_1"}}}}}},
                          {{"settingInstance",
                            {{"settingDefinitionId", "b"}, {"simpleSettingValue", 1}}}}})}});
  EXPECT_EQ(a.code, 201);
  const Json catalog = Json::parse(a.body);
  EXPECT_EQ(catalog["displayName"], "Katalog");
  EXPECT_FALSE(catalog.contains("settings"));
  // The nested settings are kept as flat lines. The second has a plain number where an object with
  // a value belongs, so its line ends after the colon.
  EXPECT_EQ(t.Policies.back()["_settings"],
            Json::array({"device_vendor_msft_a: device_vendor_msft_a_1", "b: "}));
  const Json lines = list("deviceManagement/configurationPolicies/" +
                          catalog["id"].get<std::string>() + "/settings");
  ASSERT_EQ(lines.size(), 2u);
  // The settings route rebuilds objects from the flat lines. The kind of value is not kept, so the
  // choice sent above returns as a simple value.
  EXPECT_EQ(lines[0]["settingInstance"]["settingDefinitionId"], "device_vendor_msft_a");
  EXPECT_EQ(lines[0]["settingInstance"]["simpleSettingValue"]["value"], "device_vendor_msft_a_1");

  a = call("POST", "deviceAppManagement/androidManagedAppProtections",
           {{"displayName", "Android"}, {"apps", Json::array()}});
  EXPECT_EQ(a.code, 201);
  EXPECT_TRUE(Json::parse(a.body)["id"].get<std::string>().starts_with("mamp-"));
  // The list of apps is taken off the stored policy and is not echoed.
  EXPECT_FALSE(Json::parse(a.body).contains("apps"));
  // The Android policy shows up under the iOS route, because both routes read one list. A client
  // has to look at the type to tell them apart.
  const Json mam = list("deviceAppManagement/iosManagedAppProtections");
  EXPECT_EQ(mam.back()["@odata.type"], "#microsoft.graph.androidManagedAppProtection");
}

// Bodies that try to write the simulator's own keys or send values of the wrong type: each is
// answered, and afterwards every list and settings view of the tenant still answers.
TEST_F(Settings, HostileBodiesLeaveEveryViewWorking) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int code;
  };
  // The codes are those of ordinary requests: a wrong type is left out and the rest of the body is
  // still accepted.
  const Case cases[] = {
      {"POST", "deviceManagement/deviceConfigurations",
       R"({"displayName":"R","_raw":"x","_assignments":"x","_settings":7,"_overview":"x"})", 201},
      {"POST", "deviceManagement/configurationPolicies",
       R"({"name":"N","settings":[5,"x",{"settingInstance":3}],"_settings":{"a":1}})", 201},
      {"POST", "identity/conditionalAccess/policies", R"({"_kind":"x","displayName":"P"})", 201},
      {"PATCH", "policies/authorizationPolicy", R"({"defaultUserRolePermissions":"x","_a":1})",
       204},
      {"PATCH", "policies/authenticationMethodsPolicy", R"({"_x":1})", 204},
      {"PATCH", "domains/kanzlei-hartmann.example", R"({"_x":1})", 204},
      {"PATCH", "admin/sharepoint/settings", R"({"_x":1})", 200},
      {"PUT", "policies/deviceRegistrationPolicy", R"({"_x":1})", 204},
      {"PATCH", "policies/adminConsentRequestPolicy", R"({"_x":1})", 204},
      {"PATCH", "deviceManagement/deviceEnrollmentConfigurations/7a4e9c21_DefaultLimit",
       R"({"_x":1})", 204},
  };
  for (const Case& c : cases) {
    const SimAnswer a = call(c.method, c.path, Json::parse(c.body));
    // The bodies are sent in order to one tenant, and the checks after the loop look at what they
    // left behind together.
    EXPECT_EQ(a.code, c.code) << c.path << ": " << a.body;
  }
  const simCfg& cfg = tenant().cfg();
  // The text sent in place of the permissions must not have replaced the object, since a later
  // PATCH merges into it.
  EXPECT_TRUE(cfg.authz["defaultUserRolePermissions"].is_object());
  for (const Json* o : {&cfg.authz, &cfg.authMethods, &cfg.spo, &cfg.devReg, &cfg.adminConsent,
                        &cfg.domains[0], &cfg.enrollCfgs[1], &cfg.ca.back()}) {
    // The eight objects targeted by the underscore keys, each checked key by key in the store and
    // not in an answer that might filter them.
    for (const auto& [k, v] : o->items()) EXPECT_NE(k.front(), '_') << k;
  }
  // Two of the requests created device policies, so the first of them is the last but one. The
  // Conditional Access policy is stored elsewhere and does not count.
  const Json& raw = tenant().Policies[tenant().Policies.size() - 2];
  EXPECT_FALSE(raw.contains("_raw"));
  EXPECT_EQ(raw["_assignments"], Json::array());
  // The sent "_settings" object is dropped and the lines come from "settings". There, 5 and "x"
  // are skipped, and the third element, an object with a bad instance, leaves an empty line.
  EXPECT_EQ(tenant().Policies.back()["_settings"], Json::array({": "}));

  for (const char* path :
       {"deviceManagement/deviceConfigurations", "deviceManagement/configurationPolicies",
        "deviceManagement/deviceCompliancePolicies", "identity/conditionalAccess/policies",
        "policies/authorizationPolicy", "policies/authenticationMethodsPolicy", "domains",
        "admin/sharepoint/settings", "deviceManagement", "groupSettings",
        "deviceManagement/deviceEnrollmentConfigurations",
        "deviceAppManagement/managedAppPolicies"}) {
    EXPECT_EQ(call("GET", path).code, 200) << path;
  }
  // Every policy is read through the same route, whatever its kind, together with all its
  // sub-views.
  for (const Json& p : tenant().Policies) {
    const std::string base = "deviceManagement/deviceConfigurations/" + p["id"].get<std::string>();
    for (const char* sub : {"", "/assignments", "/settings", "/deviceStatusOverview"}) {
      EXPECT_EQ(call("GET", base + sub).code, 200) << base << sub;
    }
  }
  // Internal keys of the wrong type, however they came there, read as empty.
  Json& first = tenant().Policies.at(0);
  // Written straight into the store, past the filter on request bodies, so this tests the reading
  // side alone.
  first["_assignments"] = "x";
  first["_settings"] = 7;
  const std::string one = "deviceManagement/deviceConfigurations/" + first["id"].get<std::string>();
  EXPECT_EQ(list(one + "/assignments"), Json::array());
  EXPECT_EQ(list(one + "/settings"), Json::array());
  for (const Json& d : tenant().Devices) {
    // Asked while the first policy is still damaged, as this view combines devices with policies.
    EXPECT_EQ(call("GET", "deviceManagement/managedDevices/" + d["id"].get<std::string>() +
                              "/deviceConfigurationStates")
                  .code,
              200);
  }
}

// --- Exchange cmdlets ---

TEST_F(Settings, ExchangeCmdletsReadAndWriteTheSettings) {
  // The Exchange settings of this tenant share one object, `exo`, which the checks below read next
  // to the cmdlets' answers.
  simCfg& c = tenant().cfg();
  // Called directly: a name that is not one of the thirty is left to the next handler.
  ResponseRecorder w;
  // Names are compared with their exact letter case. When the handler returns false it must have
  // written nothing, or the next handler's answer would be mixed with its own.
  EXPECT_FALSE(exoBaseline(*sim, w, tenant(), "get-transportconfig", Json::object()));
  EXPECT_EQ(w.status(), 0);
  EXPECT_TRUE(exoBaseline(*sim, w, tenant(), "Set-TransportConfig", Json::object()));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(value("Get-TransportConfig"),
            Json::parse(R"([{"SmtpClientAuthenticationDisabled":false}])"));
  // Through the endpoint the same spelling finds no handler at all, and the error repeats the name
  // as it was sent.
  const SimAnswer bad = cmdlet("get-transportconfig");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(error(bad)["message"], "Cmdlet im Simulator nicht verfügbar: get-transportconfig");

  // The law firm starts with DKIM on. The text "True" is no boolean and counts as off, hence the
  // changed status.
  cmdlet("Set-DkimSigningConfig", {{"Enabled", "True"}});
  EXPECT_EQ(value("Get-DkimSigningConfig")[0]["Status"], "CnameMissing");
  EXPECT_EQ(value("Get-DkimSigningConfig")[0]["Domain"], "kanzlei-hartmann.example");

  // A setting that was never stored reads as false. Writing another parameter must not create it,
  // nor touch the archive setting.
  EXPECT_EQ(value("Get-OrganizationConfig")[0]["SendFromAliasEnabled"], false);
  cmdlet("Set-OrganizationConfig", {{"AuditDisabled", true}});
  EXPECT_FALSE(c.exo.contains("SendFromAliasEnabled"));
  EXPECT_EQ(c.exo["AutoExpandingArchiveEnabled"], true);
  simList& boxes = tenant().Mailboxes;
  ASSERT_GE(boxes.size(), 2u);
  // The boxes differ in ArchiveStatus alone, so that any difference after the call comes from it.
  boxes[0]["ArchiveStatus"] = "Active";
  boxes[0]["AutoExpandingArchiveEnabled"] = false;
  boxes[1]["ArchiveStatus"] = "None";
  boxes[1]["AutoExpandingArchiveEnabled"] = false;
  cmdlet("Set-OrganizationConfig", {{"AutoExpandingArchive", false}});
  // The parameter is called AutoExpandingArchive, but the stored key ends in "Enabled".
  EXPECT_EQ(c.exo["AutoExpandingArchiveEnabled"], false);
  EXPECT_EQ(boxes[0]["AutoExpandingArchiveEnabled"], true);
  EXPECT_EQ(boxes[1]["AutoExpandingArchiveEnabled"], false);
  // A text is again not taken for true; the boolean sent afterwards is.
  cmdlet("Set-OrganizationConfig", {{"SendFromAliasEnabled", "true"}});
  EXPECT_FALSE(simSendFromAliasEnabled(tenant()));
  cmdlet("Set-OrganizationConfig", {{"SendFromAliasEnabled", true}});
  EXPECT_EQ(value("Get-OrganizationConfig")[0]["SendFromAliasEnabled"], true);
  EXPECT_TRUE(simSendFromAliasEnabled(tenant()));

  // The rule's state is derived from stored settings, so enabling it has to show in the next read.
  EXPECT_EQ(value("Get-ATPProtectionPolicyRule", kProviderId)[0]["State"], "Disabled");
  cmdlet("Enable-ATPProtectionPolicyRule", {{"Identity", "x"}}, kProviderId);
  EXPECT_EQ(value("Get-ATPProtectionPolicyRule", kProviderId)[0]["State"], "Enabled");

  // Parameters are stored under their own names in the shared object. Identity merely selects the
  // policy and is left out, and the recipients do not appear in the answer of the reading cmdlet.
  cmdlet("Set-HostedOutboundSpamFilterPolicy",
         {{"Identity", "Default"},
          {"DkimEnabled", true},
          {"NotifyOutboundSpamRecipients", Json::array({"a@b"})}});
  EXPECT_EQ(c.exo["DkimEnabled"], true);
  EXPECT_FALSE(c.exo.contains("Identity"));
  EXPECT_FALSE(
      value("Get-HostedOutboundSpamFilterPolicy")[0].contains("NotifyOutboundSpamRecipients"));

  // One parameter is sent, and the allow list stays as seeded. Clearing it takes an explicit empty
  // list, which in turn leaves EnableSafeList at true.
  cmdlet("Set-HostedConnectionFilterPolicy", {{"EnableSafeList", true}}, kBakeryId);
  EXPECT_EQ(value("Get-HostedConnectionFilterPolicy", kBakeryId)[0]["IPAllowList"],
            Json::array({"203.0.113.10"}));
  cmdlet("Set-HostedConnectionFilterPolicy", {{"IPAllowList", Json::array()}}, kBakeryId);
  EXPECT_EQ(value("Get-HostedConnectionFilterPolicy", kBakeryId)[0]["IPAllowList"], Json::array());
  EXPECT_EQ(value("Get-HostedConnectionFilterPolicy", kBakeryId)[0]["EnableSafeList"], true);
}

TEST_F(Settings, RetentionPoliciesAndRules) {
  // The raw text is compared to show that a tenant without policies gets an empty array and not
  // null.
  EXPECT_EQ(cmdlet("Get-RetentionCompliancePolicy", {}, kPracticeId).body, "{\"value\":[]}\n");
  EXPECT_EQ(value("Get-RetentionComplianceRule", kPracticeId), Json::array());
  simTenant& t = tenant(kBakeryId);
  // Prepares three cases: a mailbox with a policy of its own, one with an empty text and the rest
  // with no key.
  for (Json& m : t.Mailboxes) m.erase("RetentionPolicy");
  t.Mailboxes.at(0)["RetentionPolicy"] = "Alt";
  t.Mailboxes.at(1)["RetentionPolicy"] = "";
  // Two policies under one name, so that the rule below has to choose between them.
  for (int i = 0; i < 2; ++i) cmdlet("New-RetentionCompliancePolicy", {{"Name", "P"}}, kBakeryId);
  cmdlet("New-RetentionComplianceRule",
         {{"Name", "R"}, {"Policy", "P"}, {"RetentionDuration", 3650.0}, {"Extra", 1}}, kBakeryId);
  const Json policies = value("Get-RetentionCompliancePolicy", kBakeryId);
  // One seeded policy plus the two just made, which differ in their Guid.
  ASSERT_EQ(policies.size(), 3u);
  EXPECT_NE(policies[1]["Guid"], policies[2]["Guid"]);
  // Filled in by the simulator, as the request gave no location.
  EXPECT_EQ(policies[2]["SharePointLocation"], Json::array({"All"}));
  const Json rules = value("Get-RetentionComplianceRule", kBakeryId);
  ASSERT_EQ(rules.size(), 2u);
  // The name "P" is resolved to the Guid of the later policy. The number 3650.0 becomes the text
  // "3650", the unknown parameter is dropped, and the action that was not sent is null.
  EXPECT_EQ(rules[1], (Json{{"Name", "R"},
                            {"Policy", policies[2]["Guid"]},
                            {"RetentionDuration", "3650"},
                            {"RetentionComplianceAction", nullptr}}));
  // The mailbox with its own policy keeps it. The empty and the missing ones receive the name of
  // the rule, not that of the policy.
  EXPECT_EQ(t.Mailboxes[0]["RetentionPolicy"], "Alt");
  EXPECT_EQ(t.Mailboxes[1]["RetentionPolicy"], "R");
  EXPECT_EQ(t.Mailboxes.back()["RetentionPolicy"], "R");
  // An unknown policy does not fail the call; the rule is stored without a link.
  cmdlet("New-RetentionComplianceRule", {{"Name", "S"}, {"Policy", "nix"}}, kBakeryId);
  EXPECT_EQ(value("Get-RetentionComplianceRule", kBakeryId)[2]["Policy"], "");
}

// The baseline's activation calls, each row run as a sequence on the tenant that fails it.
TEST_F(Settings, ActivationSequencesLeaveTheSettingsMet) {
  struct Row {
    // Names the row in the trace and picks the tenant for the connection filter.
    const char* requirement;
    std::vector<std::pair<const char*, const char*>> calls;
    const char* expect;  // the keys of `exo` and their values afterwards
  };
  // The last column uses the stored keys, which may differ from the parameters:
  // AdditionalStorageProvidersAvailable is kept as OwaStorage, and enabling the two preset rules
  // sets three keys.
  const Row rows[] = {
      {"exo-smtpauth",
       {{"Set-TransportConfig", R"({"SmtpClientAuthenticationDisabled":true})"}},
       R"({"SmtpClientAuthenticationDisabled":true})"},
      {"exo-fwd",
       {{"Set-HostedOutboundSpamFilterPolicy",
         R"({"Identity":"Default","AutoForwardingMode":"Off"})"}},
       R"({"AutoForwardingMode":"Off"})"},
      {"exo-outbound",
       {{"Set-HostedOutboundSpamFilterPolicy",
         R"({"Identity":"Default","RecipientLimitExternalPerHour":500,"RecipientLimitInternalPerHour":1000,
             "RecipientLimitPerDay":1000,"ActionWhenThresholdReached":"BlockUser",
             "NotifyOutboundSpam":true,"NotifyOutboundSpamRecipients":["it@x.example"]})"}},
       R"({"RecipientLimitExternalPerHour":500,"RecipientLimitInternalPerHour":1000,
           "RecipientLimitPerDay":1000,"ActionWhenThresholdReached":"BlockUser",
           "NotifyOutboundSpam":true,"NotifyOutboundSpamRecipients":["it@x.example"]})"},
      {"exo-attfilter",
       {{"Set-MalwareFilterPolicy", R"({"Identity":"Default","EnableFileFilter":true})"}},
       R"({"EnableFileFilter":true})"},
      {"exo-ual",
       {{"Set-AdminAuditLogConfig", R"({"UnifiedAuditLogIngestionEnabled":true})"}},
       R"({"UnifiedAuditLogIngestionEnabled":true})"},
      {"exo-mbxaudit",
       {{"Set-OrganizationConfig", R"({"AuditDisabled":false})"}},
       R"({"AuditDisabled":false})"},
      {"exo-directsend",
       {{"Set-OrganizationConfig", R"({"RejectDirectSend":true})"}},
       R"({"RejectDirectSend":true})"},
      {"exo-archive",
       {{"Set-OrganizationConfig", R"({"AutoExpandingArchive":true})"}},
       R"({"AutoExpandingArchiveEnabled":true})"},
      {"exo-owa",
       {{"Set-OwaMailboxPolicy",
         R"({"Identity":"OwaMailboxPolicy-Default","AdditionalStorageProvidersAvailable":false})"}},
       R"({"OwaStorage":false})"},
      {"exo-extsender",
       {{"Set-ExternalInOutlook", R"({"Enabled":true})"}},
       R"({"ExternalInOutlook":true})"},
      {"exo-report",
       {{"Set-ReportSubmissionPolicy",
         R"({"Identity":"DefaultReportSubmissionPolicy","EnableReportToMicrosoft":true})"}},
       R"({"ReportToMicrosoft":true})"},
      {"exo-dkim",
       {{"Get-DkimSigningConfig", "{}"},
        {"Set-DkimSigningConfig", R"({"Identity":"praxis-lorenz.example","Enabled":true})"}},
       R"({"DkimEnabled":true})"},
      {"exo-preset",
       {{"Enable-EOPProtectionPolicyRule", R"({"Identity":"Standard Preset Security Policy"})"},
        {"Enable-ATPProtectionPolicyRule", R"({"Identity":"Standard Preset Security Policy"})"}},
       R"({"SafeLinks":true,"SafeAttach":true,"Impersonation":true})"},
      {"exo-connfilter",
       {{"Get-HostedConnectionFilterPolicy", R"({"Identity":"Default"})"},
        {"Set-HostedConnectionFilterPolicy",
         R"({"Identity":"Default","EnableSafeList":false,"IPAllowList":[]})"}},
       R"({"ConnSafeList":false,"IPAllowList":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requirement);
    // The practice fails most of these, the bakery the connection filter's allow list.
    const std::string who =
        row.requirement == std::string("exo-connfilter") ? kBakeryId : kPracticeId;
    // A new simulator per row, so that no row passes thanks to the calls of an earlier one.
    // References into the old one end here.
    sim = testing::quickSim(fixedNow);
    for (const auto& [name, params] : row.calls) {
      const SimAnswer a = cmdlet(name, Json::parse(params), who);
      EXPECT_EQ(a.code, 200) << name;
    }
    const Json& exo = tenant(who).cfg().exo;
    const Json expect = Json::parse(row.expect);
    // Just the listed keys are compared; the row says nothing about the others.
    for (const auto& [k, v] : expect.items()) EXPECT_EQ(exo[k], v) << k;
  }
  // The retention row: a policy over all locations, a rule at its Guid, the mailboxes named.
  cmdlet("New-RetentionCompliancePolicy",
         {{"Name", "Pelkar – GoBD 10 Jahre"}, {"ExchangeLocation", "All"}, {"Enabled", true}},
         kPracticeId);
  // The rule names its policy by display name, so the policy must exist before it.
  cmdlet("New-RetentionComplianceRule",
         {{"Name", "Pelkar – GoBD 10 Jahre"},
          {"Policy", "Pelkar – GoBD 10 Jahre"},
          {"RetentionDuration", 3650},
          {"RetentionComplianceAction", "KeepAndDelete"},
          {"ExpirationDateOption", "CreationAgeInDays"}},
         kPracticeId);
  const simCfg& c = tenant(kPracticeId).cfg();
  // The practice starts without any retention policy, and the last row of the loop worked on the
  // bakery, so exactly one is expected.
  ASSERT_EQ(c.retention.size(), 1u);
  EXPECT_EQ(c.retRules.at(0)["Policy"], c.retention[0]["Guid"]);
  EXPECT_EQ(c.retRules[0]["RetentionDuration"], "3650");
  // All mailboxes of the practice take the rule's name, since none had a policy of its own.
  for (const Json& m : tenant(kPracticeId).Mailboxes) {
    EXPECT_EQ(m["RetentionPolicy"], "Pelkar – GoBD 10 Jahre");
  }
}

// --- AI governance ---

TEST_F(Settings, AiGovernanceSeedsOnceAndAnswers) {
  simTenant& b = tenant(kBakeryId);
  // Counted before the first request, because a request to this tenant adds a licence.
  const size_t skus = b.Skus.size();
  EXPECT_EQ(call("GET", "nowhere/at/all", nullptr, kBakeryId).code, 400);  // seeded all the same
  // Counts the Copilot licences assigned over all users; the comparison adds 1 for each match.
  const auto copilotLicences = [&] {
    size_t n = 0;
    for (const Json& u : b.Users) {
      for (const Json& l : u["assignedLicenses"])
        n += l["skuId"] == "639dec6b-bb19-468b-871c-c5c441c4b0cb";
    }
    return n;
  };
  ASSERT_EQ(b.Skus.size(), skus + 1);
  EXPECT_EQ(b.Skus.back()["skuPartNumber"], "Microsoft_365_Copilot");
  EXPECT_EQ(b.Skus.back()["servicePlans"].size(), 4u);
  EXPECT_EQ(copilotLicences(), 1u);
  EXPECT_EQ(b.Users[0]["userPrincipalName"], "sabine@brandt.example");
  // Appended after the licences the user already had.
  EXPECT_EQ(b.Users[0]["assignedLicenses"].back()["skuId"], "639dec6b-bb19-468b-871c-c5c441c4b0cb");
  // Another request must not add the product or the assignment a second time.
  list("subscribedSkus", kBakeryId);
  EXPECT_EQ(b.Skus.size(), skus + 1);
  EXPECT_EQ(copilotLicences(), 1u);
  // The law firm gets no Copilot product, although its requests pass through the same code.
  EXPECT_EQ(list("subscribedSkus", kLawFirmId).size(), tenant().Skus.size());
  for (const Json& s : tenant().Skus) EXPECT_NE(s["skuPartNumber"], "Microsoft_365_Copilot");

  // Group visibility.
  for (const Json& g : list("groups", kBakeryId)) {
    // Visibility belongs to groups of the type Unified. For others the key is absent, not null.
    const bool unified = g["groupTypes"] == Json::array({"Unified"});
    if (!unified) {
      EXPECT_FALSE(g.contains("visibility")) << g["displayName"];
    } else {
      EXPECT_EQ(g["visibility"], g["displayName"] == "Verkauf" ? "Public" : "Private");
    }
  }
  const std::string group = b.Groups.at(0)["id"];
  // A null is a valid visibility and is stored. The nickname is not a field this route changes, so
  // it is dropped without an error.
  EXPECT_EQ(
      call("PATCH", "groups/" + group, {{"visibility", nullptr}, {"mailNickname", "x"}}, kBakeryId)
          .code,
      204);
  EXPECT_TRUE(b.Groups[0]["visibility"].is_null());
  EXPECT_FALSE(b.Groups[0].contains("mailNickname"));
  EXPECT_EQ(error(call("PATCH", "groups/nix", Json::object(), kBakeryId))["message"],
            "Group not found");

  // Service principals, paged.
  EXPECT_EQ(list("servicePrincipals", kBakeryId).size(), 3u);
  EXPECT_EQ(list("servicePrincipals").size(), 2u);
  // One entry is the tenant's own application, recognisable by the tenant id as its owner.
  EXPECT_EQ(list("servicePrincipals")[1]["appOwnerOrganizationId"], kLawFirmId);
  // Three entries with a page size of 1 leave a remainder, so the answer has to carry a link to
  // the next page.
  const Json first = get("servicePrincipals?$top=1", kBakeryId);
  EXPECT_EQ(first["value"].size(), 1u);
  EXPECT_TRUE(first.contains("@odata.nextLink"));
  // The list is served, but a single entry is not.
  EXPECT_EQ(call("GET", "servicePrincipals/sp-graph", nullptr, kBakeryId).code, 400);

  // The catalogue is a known path that is refused with 403, whereas the shorter path is unknown
  // and gives 400.
  const SimAnswer copilot = call("GET", "copilot/admin/catalog");
  EXPECT_EQ(copilot.code, 403);
  EXPECT_EQ(error(copilot)["code"], "Forbidden");
  EXPECT_EQ(call("GET", "copilot/admin").code, 400);
  EXPECT_EQ(list("security/informationProtection/sensitivityLabels").size(), 3u);
  EXPECT_EQ(list("security/informationProtection/sensitivityLabels", kBakeryId), Json::array());

  EXPECT_EQ(get("admin/reportSettings")["displayConcealedNames"], true);
  // An empty change leaves the value as it was.
  call("PATCH", "admin/reportSettings", Json::object());
  EXPECT_EQ(get("admin/reportSettings")["displayConcealedNames"], true);
  // Sending the key with a text is a change, and a text counts as false.
  call("PATCH", "admin/reportSettings", {{"displayConcealedNames", "true"}});
  EXPECT_EQ(get("admin/reportSettings")["displayConcealedNames"], false);

  EXPECT_EQ(value("Get-DlpCompliancePolicy").size(), 1u);
  EXPECT_EQ(value("Get-DlpCompliancePolicy")[0]["Locations"], Json::array({"Microsoft365Copilot"}));
  EXPECT_EQ(value("Get-DlpCompliancePolicy", kPracticeId), Json::array());
  // As with the other Exchange cmdlets, the letter case of the name has to match.
  EXPECT_EQ(cmdlet("get-dlpcompliancepolicy").code, 400);
}

TEST_F(Settings, AiSeedKeepsAnExistingCopilotSku) {
  simTenant& b = tenant(kBakeryId);
  // The id differs from the usual one, so the product has to be recognised by skuPartNumber.
  // Neither a second product nor a licence for the first user may be added.
  b.Skus.push_back(Json{{"skuId", "x"}, {"skuPartNumber", "Microsoft_365_Copilot"}});
  const size_t skus = b.Skus.size();
  const Json licences = b.Users[0]["assignedLicenses"];
  b.ai();
  EXPECT_EQ(b.Skus.size(), skus);
  EXPECT_EQ(b.Users[0]["assignedLicenses"], licences);
  // Compares addresses, not contents: both ways must lead to one object.
  EXPECT_EQ(&b.ai(), b.cfg().ai.get());
}

}  // namespace
}  // namespace pelkar
