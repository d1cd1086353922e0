// Reading a tenant request by request, on a transport that scripts a small tenant.

#include <gtest/gtest.h>

#include "base/msgraph.h"
#include "m365/client/client.h"
#include "m365/client/test_transport.h"
#include "m365/fixtures.h"
#include "m365/sync/fetch.h"

namespace pelkar {
namespace {

// Runs fetchTenant through an MSClient whose transport answers from scripted rules, then checks
// the requests that went out and what became of the answers. The fixture scripts a small tenant
// before each test; tests that need another one clear it or build their own client. Rules must be
// in place before the fetch, since the client meets them only while it runs. The tests at the end
// call the text helpers directly with plain values and need neither client nor transport.
Json page(Json items) {
  return Json{{"value", std::move(items)}};
}

// GoogleTest builds a new object for each test, so rules added, cleared or refused in one test do
// not reach the next.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.configure(msConfig{"sim", "app", "geheim"}, {});
    // The braces nest as list, object, pair: one pair fewer and the items would be a single object
    // instead of a list holding one.
    t->answer("/v1.0/organization?", page({{{"id", "t1"}, {"displayName", "Klein"}}}));
    t->answer("/v1.0/users?$select=id,displayName", page({{{"id", "u1"}}}));
    t->answer("/v1.0/groups?", page({{{"id", "g1"}}}));
    // The quotes are part of the text searched for. Without the closing one, the rule would also
    // match a body naming Get-MailboxStatistics or Get-MailboxPermission.
    exo("\"Get-Mailbox\"", page({{{"PrimarySmtpAddress", "a@klein.example"}}}));
    // The two devices differ in the case of the system name, which decides whether the per-device
    // reads follow: the expected requests name d1 but not d2.
    t->answer("managedDevices?$select", page({{{"id", "d1"}, {"operatingSystem", "Windows"}},
                                              {{"id", "d2"}, {"operatingSystem", "windows"}}}));
    // The space in the id is deliberate: the recommendations request has to carry it as "m%201".
    t->answer("/api/machines", page({{{"id", "m 1"}, {"aadDeviceId", "aad1"}}}));
    t->answer("mobileApps?$filter", page({{{"id", "a1"}}}));
    for (const char* kind : {"deviceCompliancePolicies", "deviceConfigurations"}) {
      MsRule r;
      // Matching on the end of the URL answers the list request alone. The requests below it, such
      // as ".../deviceConfigurations-1/assignments", contain the same word but end differently.
      r.urlEnds = std::string("/") + kind;
      r.status = 200;
      r.body = page({{{"id", std::string(kind) + "-1"}}}).dump();
      t->add(r);
    }
  }

  // Scripts the answer to one Exchange cmdlet, found by its name in the request body rather than
  // by URL. With a status other than 200 `answer` is ignored and a plain text body is sent, so
  // callers can pass nullptr.
  void exo(const std::string& cmdlet, const Json& answer, int status = 200) {
    MsRule r;
    r.bodyHas = cmdlet;
    r.status = status;
    r.body = status == 200 ? answer.dump() : "Nicht erlaubt";
    t->add(r);
  }

  m365Data fetch() { return fetchTenant(CancelCtx(), client, "t1"); }

  // Must stay declared before the client, whose factory hands it out: members are built in this
  // order and destroyed in reverse.
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  // The factory ignores the configuration and returns the same transport each time, so all calls
  // end up in one record. With the fake clock, waiting costs no real time.
  MSClient client{[this](const msConfig&) -> std::shared_ptr<MsTransport> { return t; },
                  std::make_shared<testing::FakeMsClock>()};
};

// Pins the exact sequence and number of requests. An added, dropped or moved read in the fetch has
// to be matched in this list.
TEST_F(FetchTest, RequestsOneAfterAnotherInTheirOrder) {
  const m365Data d = fetch();
  // Each entry is only the beginning of a request, so the rest of a long $select or $filter can
  // change without touching the list.
  const std::vector<std::string> want = {
      "/v1.0/organization?$select=id,displayName,verifiedDomains",
      "/v1.0/users?$select=id,displayName,givenName,",
      "/v1.0/users?$select=id,signInActivity&$top=999",
      "/v1.0/reports/authenticationMethods/userRegistrationDetails",
      "/v1.0/groups?$select=id,displayName,description,mail,groupTypes,",
      "/v1.0/groups/g1/members?$select=id,displayName,userPrincipalName&$top=999",
      "/v1.0/subscribedSkus",
      "EXO Get-Mailbox",
      "EXO Get-MailboxStatistics",
      "EXO Get-MailboxPermission",
      "EXO Get-RecipientPermission",
      "/v1.0/deviceManagement/managedDevices?$select=id,deviceName,operatingSystem,",
      "/beta/deviceManagement/managedDevices/d1/detectedApps",
      "/beta/deviceManagement/managedDevices/d1/windowsProtectionState",
      "/api/machines",
      "/api/machines/m%201/recommendations",
      "/api/alerts",
      "/v1.0/deviceAppManagement/mobileApps?$filter=isAssigned",
      "/v1.0/deviceAppManagement/mobileApps/a1/assignments",
      "/beta/deviceAppManagement/mobileApps/a1/installSummary",
      "/v1.0/deviceManagement/deviceCompliancePolicies",
      "/v1.0/deviceManagement/deviceCompliancePolicies/deviceCompliancePolicies-1/assignments",
      "/v1.0/deviceManagement/deviceCompliancePolicies/deviceCompliancePolicies-1/"
      "deviceStatusOverview",
      "/v1.0/deviceManagement/deviceConfigurations",
      "/v1.0/deviceManagement/deviceConfigurations/deviceConfigurations-1/assignments",
      "/v1.0/deviceManagement/deviceConfigurations/deviceConfigurations-1/deviceStatusOverview",
      "/beta/deviceManagement/configurationPolicies",
      "/admin/serviceAnnouncement/issues?$filter=isResolved",
      "/v1.0/security/secureScores?$top=1",
      // No site listed: nothing more of SharePoint.
      "/v1.0/sites?search=*",
      // The printer script's package list; without one no run states are read.
      "/beta/deviceManagement/deviceHealthScripts?$select=id,displayName",
      "/v1.0/devices?$select=",
      "/v1.0/auditLogs/signIns?$filter=",
      "/v1.0/users/u1/authentication/microsoftAuthenticatorMethods",
      "/v1.0/deviceAppManagement/managedAppRegistrations",
      "/v1.0/deviceAppManagement/managedAppPolicies?$select=id,displayName",
      "/v1.0/security/alerts_v2?$top=500",
      "/v1.0/security/incidents?$top=200",
      "/v1.0/identity/conditionalAccess/policies",
      "EXO Get-DkimSigningConfig",
      "EXO Get-SafeLinksPolicy",
      "EXO Get-SafeAttachmentPolicy",
      "EXO Get-AntiPhishPolicy",
      "EXO Get-RetentionCompliancePolicy",
      "EXO Get-OrganizationConfig",
      // The baseline's tenant settings, last.
      "/v1.0/policies/authorizationPolicy",
      "/beta/policies/authenticationMethodsPolicy",
      "/v1.0/policies/adminConsentRequestPolicy",
      "/v1.0/policies/identitySecurityDefaultsEnforcementPolicy",
      "/admin/sharepoint/settings",
      "/v1.0/domains",
      "/v1.0/directoryRoles?$expand=members",
      "EXO Get-HostedOutboundSpamFilterPolicy",
      "EXO Get-MalwareFilterPolicy",
      "EXO Get-TransportConfig",
      "EXO Get-AdminAuditLogConfig",
      "EXO Get-ATPProtectionPolicyRule",
      "/beta/policies/deviceRegistrationPolicy",
      "/beta/deviceManagement?$select=settings",
      "/v1.0/groupSettings",
      "/v1.0/deviceManagement/deviceEnrollmentConfigurations",
      "EXO Get-ExternalInOutlook",
      "EXO Get-HostedConnectionFilterPolicy",
      "EXO Get-OwaMailboxPolicy",
      "EXO Get-ReportSubmissionPolicy",
  };
  std::vector<std::string> got = t->calls();
  // The calls to the service health carry the version before the path.
  for (std::string& c : got) {
    // Drops the five characters "/v1.0", turning "/v1.0/admin/serviceAnnouncement/issues" into
    // "/admin/serviceAnnouncement/issues".
    if (c.starts_with("/v1.0/admin/")) c = c.substr(5);
  }
  // Has to stop the test on a mismatch, because the loop below indexes `got` by the length of
  // `want`.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i].starts_with(want[i])) << got[i];
  // Requests such as subscribedSkus have no rule in SetUp, so this also pins that an unscripted
  // read raises no warning.
  EXPECT_TRUE(d.warnings.empty()) << ::testing::PrintToString(d.warnings);
  // The lower-case "windows" device gets neither software nor a protection state.
  EXPECT_FALSE(d.detected.contains("d2"));
  // One policy from each of the two scripted kinds, compliance first because it is read first.
  EXPECT_EQ(d.policies.size(), 2u);
  EXPECT_EQ(d.policies[0]["_kind"], "compliance");
  EXPECT_TRUE(d.read.groups && d.read.skus && d.read.mailboxes && d.read.devices && d.read.apps &&
              d.read.issues);
  // The flags stand for compliance policies, device configurations and configuration policies. The
  // last is true although that list brought no policy: it records that the read worked, not that
  // it found something.
  EXPECT_EQ(d.read.policies, (std::array<bool, 3>{true, true, true}));
}

TEST_F(FetchTest, EssentialReadsFailTheFetch) {
  // The second round leaves the organization unscripted, so the fetch gets past it and fails at
  // the users.
  for (const char* path : {"/v1.0/organization?", "/v1.0/users?$select=id,displayName"}) {
    SCOPED_TRACE(path);
    // A transport of its own for each path keeps the refusal of one round out of the next.
    auto s = std::make_shared<ScriptedTransport>();
    s->fail(path, 403);
    MSClient c([s](const msConfig&) -> std::shared_ptr<MsTransport> { return s; },
               std::make_shared<testing::FakeMsClock>());
    c.configure(msConfig{"sim", "app", "geheim"}, {});
    try {
      fetchTenant(CancelCtx(), c, "t1");
      // Reached only when the fetch returns normally. It records the failure without leaving the
      // loop, so the other path is still tried.
      ADD_FAILURE();
    } catch (const MSError& e) {
      EXPECT_EQ(e.Status, 403);
    }
  }
}

TEST_F(FetchTest, FailedAreasBecomeWarningsAndAreNotCountedAsRead) {
  t->clear();
  t->answer("/v1.0/users?$select=id,displayName", page({{{"id", "u1"}}}));
  t->answer("/v1.0/groups?",
            page({{{"id", "g1"}}, {{"id", "g2"}}, {{"id", "g3"}}, {{"id", "g4"}}}));
  // Comes before the general "/members?" rule, which matches the same URL; the warning expected
  // for g3 depends on the refusal being the one picked.
  t->fail("/groups/g3/members?", 403);
  t->answer("/members?", page({{{"id", "u1"}}}));
  Json boxes = Json::array();
  // Ten mailboxes, each refused its permissions, must give ten warnings: one refusal does not end
  // the reads for the remaining mailboxes.
  for (int i = 0; i < 10; ++i) boxes.push_back({{"PrimarySmtpAddress", fmt::format("b{}@x", i)}});
  exo("\"Get-MailboxPermission\"", nullptr, 400);
  exo("\"Get-Mailbox\"", page(boxes));
  t->fail("/api/machines", 403);
  t->fail("/v1.0/subscribedSkus", 403);
  t->fail("deviceConfigurations", 403);
  const m365Data d = fetch();

  std::vector<std::string> areas;
  // The area is the text before the first colon. Without a colon, find() gives npos and substr
  // keeps the whole warning, as the Defender entry below needs.
  for (const std::string& w : d.warnings) areas.push_back(w.substr(0, w.find(':')));
  std::vector<std::string> want = {"Gruppenmitglieder", "Lizenzen"};
  want.insert(want.end(), 10, "Postfachberechtigungen");
  want.push_back(
      "Defender for Endpoint nicht verfügbar – Updatestand wird mit der neuesten "
      "gesehenen Version verglichen");
  want.push_back("Richtlinien");
  // The order counts too: warnings come in the order in which the areas are read.
  EXPECT_EQ(areas, want);
  EXPECT_TRUE(d.warnings[0].starts_with("Gruppenmitglieder: Microsoft 403 ")) << d.warnings[0];
  // Members of the first two groups only.
  EXPECT_EQ(d.members.at("g1").size(), 1u);
  EXPECT_EQ(d.members.at("g2").size(), 1u);
  // The "/members?" rule would have answered for g4, so its absence shows that the member reads
  // stop at the first refused group.
  EXPECT_FALSE(d.members.contains("g4"));
  EXPECT_TRUE(d.machines.empty() && d.recs.empty() && d.mdeAlerts.empty());
  // Stays true despite the refused members, as the flag follows the group list itself.
  EXPECT_TRUE(d.read.groups);
  EXPECT_FALSE(d.read.skus);
  EXPECT_EQ(d.read.policies, (std::array<bool, 3>{true, false, true}));
}

TEST_F(FetchTest, ItemReadsSideBySideLandWithTheirItemInListOrder) {
  // More apps and policies than reads under way at once, each item's answers naming it; one
  // install summary and one overview refused.
  constexpr int kItems = 9;
  t->clear();
  // Scripted ahead of the loop, which adds a successful answer for the same two paths; the
  // refusals have to win for a4 and p6.
  t->fail("/mobileApps/a4/installSummary", 404);
  t->fail("/deviceCompliancePolicies/p6/deviceStatusOverview", 404);
  Json apps = Json::array(), compliance = Json::array(), catalog = Json::array();
  for (int i = 0; i < kItems; ++i) {
    const std::string a = fmt::format("a{}", i), p = fmt::format("p{}", i),
                      c = fmt::format("c{}", i);
    apps.push_back({{"id", a}});
    // A different length per policy shows whose settings text landed where: p0 gives 1, p8 gives
    // 9.
    compliance.push_back({{"id", p}, {"passwordMinimumLength", i + 1}});
    catalog.push_back({{"id", c}});
    t->answer("/mobileApps/" + a + "/assignments", page({{{"id", "zu-" + a}}}));
    t->answer("/mobileApps/" + a + "/installSummary", Json{{"installedDeviceCount", i}});
    t->answer("/deviceCompliancePolicies/" + p + "/assignments", page({{{"id", "zu-" + p}}}));
    t->answer("/deviceCompliancePolicies/" + p + "/deviceStatusOverview",
              Json{{"successCount", i}});
    t->answer("/configurationPolicies/" + c + "/assignments", page({{{"id", "zu-" + c}}}));
    t->answer("/configurationPolicies/" + c + "/settings", page({{{"_display", "Wert " + c}}}));
  }
  // The lists come last because a rule like "/deviceCompliancePolicies" also fits the URLs of the
  // single items, whose own rules must be met first.
  t->answer("mobileApps?$filter", page(apps));
  t->answer("/deviceCompliancePolicies", page(compliance));
  t->answer("/configurationPolicies", page(catalog));
  const m365Data d = fetch();

  ASSERT_EQ(d.apps.size(), size_t(kItems));
  // Compliance policies fill places 0 to 8 and catalog policies 9 to 17, so c3 is expected at 9 +
  // 3 = 12. Device configurations are unscripted and add none.
  ASSERT_EQ(d.policies.size(), size_t(2 * kItems));
  for (int i = 0; i < kItems; ++i) {
    const std::string a = fmt::format("a{}", i), p = fmt::format("p{}", i),
                      c = fmt::format("c{}", i);
    EXPECT_EQ(js(d.apps[size_t(i)], "id"), a);
    EXPECT_EQ(js(d.policies[size_t(i)], "id"), p);
    EXPECT_EQ(js(d.policies[size_t(kItems + i)], "id"), c);
    EXPECT_EQ(d.appAssign.at(a), (JsonList{Json{{"id", "zu-" + a}}})) << a;
    // A refused summary leaves no entry at all, not an empty one, so at() may only be called for
    // the others.
    EXPECT_EQ(d.appSum.contains(a), i != 4) << a;
    if (i != 4) {
      EXPECT_EQ(d.appSum.at(a), Json({{"installedDeviceCount", i}})) << a;
    }
    EXPECT_EQ(d.polAssign.at(p), (JsonList{Json{{"id", "zu-" + p}}})) << p;
    EXPECT_EQ(d.polOver.contains(p), i != 6) << p;
    if (i != 6) {
      EXPECT_EQ(d.polOver.at(p), Json({{"successCount", i}})) << p;
    }
    EXPECT_EQ(d.polSet.at(p), JsonList{fmt::format("password Minimum Length: {}", i + 1)}) << p;
    EXPECT_EQ(d.polAssign.at(c), (JsonList{Json{{"id", "zu-" + c}}})) << c;
    EXPECT_EQ(d.polSet.at(c), JsonList{"Wert " + c}) << c;
  }
}

TEST(PolicySettingsText, PlainValuesAsLines) {
  const Json policy = {{"passwordRequired", true},
                       {"passwordMinimumLength", 8},
                       {"osMinimumVersion", nullptr},
                       {"roleScopeTagIds", {"0"}},
                       {"displayName", "Richtlinie"},
                       {"_hidden", "x"},
                       {"storageRequireEncryption", false},
                       {"maxBytes", 1000000.0},
                       {"osMaximumVersion", ""},
                       {"tiny", 0.00005}};
  // Four of the ten entries remain, in key order. Null, false, empty text, the list, the display
  // name and the underscore key drop out; names are split before capitals, and numbers take the
  // short form, 1000000.0 becoming 1e+06.
  EXPECT_EQ(policySettingsText(policy), Json({"max Bytes: 1e+06", "password Minimum Length: 8",
                                              "password Required: true", "tiny: 5e-05"}));
  // Ready-made lines under "_settings" are taken as they are, and the other keys are ignored.
  EXPECT_EQ(policySettingsText(Json{{"_settings", {"a: 1"}}, {"x", 1}}), Json({"a: 1"}));
  Json many = Json::object();
  for (int i = 0; i < 70; ++i) many[fmt::format("k{:02}", i)] = i;
  // The output is capped: 70 settings give 61 lines.
  EXPECT_EQ(policySettingsText(many).size(), 61u);
}

TEST(CatalogSettingText, NameAfterTheLastUnderscore) {
  // Wraps a value in a setting instance with a fixed definition id, so the cases differ only in
  // the kind of value.
  auto setting = [](Json value) {
    Json inst = {
        {"settingDefinitionId", "device_vendor_msft_policy_config_defender_allowarchivescanning"}};
    inst.update(value);
    return Json{{"settingInstance", inst}};
  };
  // Both halves are cut at the last underscore: the id leaves "allowarchivescanning", the chosen
  // value leaves "1".
  EXPECT_EQ(
      catalogSettingText(setting(
          {{"choiceSettingValue", {{"value", "device_vendor_msft_allowarchivescanning_1"}}}})),
      "allowarchivescanning: 1");
  EXPECT_EQ(catalogSettingText(setting({{"simpleSettingValue", {{"value", 30}}}})),
            "allowarchivescanning: 30");
  // An id without an underscore is used whole and split before its capitals; with no value,
  // nothing follows the colon.
  EXPECT_EQ(
      catalogSettingText(Json{{"settingInstance", {{"settingDefinitionId", "maxPasswordAge"}}}}),
      "max Password Age: ");
  EXPECT_EQ(catalogSettingText(Json{{"_display", "Firewall: an"}}), "Firewall: an");
}

TEST(CutDetail, CutsAtACharacterBoundaryAtOrBefore120Bytes) {
  EXPECT_EQ(cutDetail(std::string(120, 'a')), std::string(120, 'a'));
  // The ellipsis is added on top of the 120 bytes, not counted within them.
  EXPECT_EQ(cutDetail(std::string(121, 'a')), std::string(120, 'a') + "…");
  // "ü" takes bytes 120 and 121: the cut falls before it.
  const std::string umlaut = std::string(119, 'a') + "ü" + "zzz";
  EXPECT_EQ(cutDetail(umlaut), std::string(119, 'a') + "…");
}

TEST(NamesOr, AtMostThreeNamesAndTheRestCounted) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  // The fallback word appears for an empty list only. Five names show three and count the other
  // two as "(+2)".
  for (const Case& c : std::vector<Case>{{{}, "keine"},
                                         {{"a"}, "a"},
                                         {{"a", "b", "c"}, "a, b, c"},
                                         {{"a", "b", "c", "d", "e"}, "a, b, c (+2)"}}) {
    EXPECT_EQ(namesOr(c.names, "keine"), c.want);
  }
}

}  // namespace
}  // namespace pelkar
