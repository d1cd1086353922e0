// The baseline's judgement of a tenant: policy recognition, licence features, the core and
// extension rules over a record and a store the tests fill themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/eval.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Feeds made-up tenant data to the baseline's evaluation and checks the resulting flags and the
// German detail texts. The recognition tests call caClass, policyCovers and hasLicense directly.
// The others write objects with add(), pass an m365Data to evaluate(), which runs computeBaseline
// in a write transaction, and read the outcome back from the organisation. Several tests evaluate
// more than once: stored objects stay and the m365Data is changed in between, so later
// expectations build on the earlier steps.
TEST(BaselineRecognition, ConditionalAccessClasses) {
  // In these initialiser lists, a list made up only of pairs that start with a string becomes an
  // object and anything else an array, so {"All"} is an array with one element. The lower-case
  // "all" for the applications is deliberate input: it has to count like "All".
  const Json allUsersApps = {{"users", {{"includeUsers", {"All"}}}},
                             {"applications", {{"includeApplications", {"all"}}}}};
  // merge_patch merges objects key by key but replaces arrays and plain values whole. A patch can
  // thus add "platforms" to the conditions without losing the users. The base is passed by value,
  // so the shared pieces stay unchanged for the next row.
  auto with = [](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };
  const Json mfa = {{"grantControls", {{"builtInControls", {"mfa"}}}}};
  const Json admins = {{"conditions", {{"users", {{"includeRoles", {"role-ga"}}}}}}};
  // Some conditions decide alone. A policy for all users and apps with MFA gives "ca-mfa", but
  // with a sign-in risk level added it gives only "ca-signinrisk". Mobile platforms and the
  // security-info action cut off the other rules in the same way.
  struct Case {
    const char* name;
    Json policy;
    // Compared as a vector, so the order in which the variants are reported counts. An empty list
    // means that the policy serves no variant.
    std::vector<std::string> want;
  } cases[] = {
      {"risk levels give only the risk variant",
       with(with({{"conditions", allUsersApps}}, mfa),
            {{"conditions", {{"signInRiskLevels", {"high"}}}}}),
       {"ca-signinrisk"}},
      {"all users and apps with mfa", with({{"conditions", allUsersApps}}, mfa), {"ca-mfa"}},
      {"platforms all in any case are no restriction",
       with(with({{"conditions", allUsersApps}}, mfa),
            {{"conditions", {{"platforms", {{"includePlatforms", {"ALL"}}}}}}}),
       {"ca-mfa"}},
      {"mobile platforms with approved apps give only app protection",
       {{"conditions", {{"platforms", {{"includePlatforms", {"android", "iOS"}}}}}},
        {"grantControls", {{"builtInControls", {"approvedApplication"}}}}},
       {"ca-mam"}},
      {"mobile platforms skip the device rules",
       {{"conditions", {{"platforms", {{"includePlatforms", {"android", "iOS"}}}}}},
        {"grantControls", {{"builtInControls", {"compliantDevice"}}}}},
       {}},
      {"the security-info action gives only its variant",
       with({{"conditions",
              {{"users", {{"includeUsers", {"All"}}}},
               {"applications", {{"includeUserActions", {"urn:user:registerSecurityInfo"}}}}}},
             {"grantControls", {{"builtInControls", {"mfa", "block", "compliantDevice"}}}}},
            {{"conditions", {{"clientAppTypes", {"other"}}}}}),
       {"ca-secinfo"}},
      {"administrators with mfa and sign-in frequency",
       with(with(admins, mfa), {{"sessionControls", {{"signInFrequency", {{"isEnabled", true}}}}}}),
       {"ca-admin-mfa", "ca-admin-session"}},
      {"an exclusion of administrators changes nothing",
       with(with(with(admins, mfa), {{"conditions", {{"users", {{"excludeRoles", {"role-ga"}}}}}}}),
            {{"sessionControls", {{"signInFrequency", {{"isEnabled", true}}}}}}),
       {"ca-admin-mfa", "ca-admin-session"}},
      {"phishing-resistant strength",
       with(admins,
            {{"grantControls",
              {{"authenticationStrength", {{"id", "00000000-0000-0000-0000-000000000004"}}}}}}),
       {"ca-admin-mfa", "ca-admin-phish"}},
      {"blocked legacy clients",
       {{"conditions", {{"clientAppTypes", {"exchangeActiveSync", "other"}}}},
        {"grantControls", {{"builtInControls", {"block"}}}}},
       {"ca-legacy"}},
      {"blocked device code flow",
       {{"conditions", {{"authenticationFlows", {{"transferMethods", "deviceCodeFlow"}}}}},
        {"grantControls", {{"builtInControls", {"block"}}}}},
       {"ca-devicecode"}},
      {"Intune enrolment every time",
       {{"conditions",
         {{"applications", {{"includeApplications", {"D4EBCE55-015A-49B5-A083-C84D1797AE8C"}}}}}},
        {"sessionControls", {{"signInFrequency", {{"frequencyInterval", "everytime"}}}}}},
       {"ca-enroll"}},
      {"values of another type count as absent",
       {{"conditions", "x"}, {"grantControls", {{"builtInControls", "mfa"}}}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(caClass(c.policy), c.want) << c.name;
}

TEST(BaselineRecognition, PolicyCoverageAndLicences) {
  const BlIntunePattern& comp = blIntuneRe().at("comp-win");
  const BlIntunePattern& enc = blIntuneRe().at("enc-win");
  // The members are name, kind, platform and the lower-case text that the pattern searches. This
  // profile has "Compliance" in its name, yet its kind is a configuration profile, and that does
  // not cover "comp-win".
  const polText profile{"Windows Compliance Profil", "Konfigurationsprofil", "Windows",
                        toLower("Windows Compliance Profil ")};
  EXPECT_FALSE(policyCovers(profile, "comp-win", comp));
  const polText compliance{"Konformität Windows", "Konformitätsrichtlinie", "Windows",
                           toLower("Konformität Windows BitLocker: true ")};
  EXPECT_TRUE(policyCovers(compliance, "comp-win", comp));
  // One policy can serve several variants: the same compliance policy also covers encryption,
  // since its text names BitLocker.
  EXPECT_TRUE(policyCovers(compliance, "enc-win", enc));
  // The text speaks of FileVault, but the platform is Windows while the variant is for macOS, so
  // there is no cover.
  const polText mac{"FileVault", "Konfigurationsprofil", "Windows", "filevault "};
  EXPECT_FALSE(policyCovers(mac, "enc-mac", blIntuneRe().at("enc-mac")));

  // hasLicense translates the licence name shown to users into the short feature codes of this
  // set, such as "Entra ID P1" to "P1" and "Windows Enterprise E3" to "WINE".
  const std::set<std::string, std::less<>> p1{"P1"};
  EXPECT_FALSE(hasLicense(p1, "Entra ID P2"));
  EXPECT_TRUE(hasLicense(p1, "Entra ID P1"));
  // A variant that names no licence is satisfied even by an empty feature set; any named licence
  // has to be found.
  EXPECT_TRUE(hasLicense({}, ""));
  EXPECT_FALSE(hasLicense({}, "Defender for Office 365 Plan 1"));
  EXPECT_TRUE(hasLicense({"WINE"}, "Windows Enterprise E3"));
}

// The evaluation over a record and store objects the test writes, for the bakery org.
class BaselineEval : public testing::SyncFixture {
 protected:
  // Adds one object in a transaction of its own and ties it to the fixture's organisation. The ID
  // is handed out, not the object, so a later transaction can look it up again.
  std::string add(const std::string& cls, const Json& props) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      for (const auto& [k, v] : props.items()) o.P[k] = v;
      o.Rel["org"] = {org};
      return tx.Add(std::move(o))->ID;
    });
  }
  // Returns the states by variant ID and, as a side effect, refreshes the platforms member. The
  // organisation is read again only after the write has ended, so the tests see what was stored.
  Json evaluate(const m365Data& d) {
    app->store().Write([&](Tx& tx) { computeBaseline(*app, tx, *tx.Mut(org), d); });
    Obj o = get(org);
    platforms = o.P["platforms"];
    return o.P["baseline"];
  }
  // Device counts by platform from the latest evaluate(); the next call overwrites them.
  Json platforms;
};

TEST_F(BaselineEval, EveryVariantGetsAStateAndAbsentDevicesMakeThemNotApplicable) {
  const Json b = evaluate(m365Data{});
  ASSERT_EQ(b.size(), baselineByVariant().size());
  EXPECT_EQ(b.size(), 95u);
  for (const auto& [id, s] : b.items()) {
    // All four flags and both texts must be there for each variant, even where there is nothing to
    // report.
    for (const char* k : {"ok", "known", "na", "partial"}) EXPECT_TRUE(s[k].is_boolean()) << id;
    EXPECT_TRUE(s["detail"].is_string() && s["lic"].is_string()) << id;
  }
  // A detail text can have several parts joined by " · ": here first the missing devices, then the
  // missing policy.
  EXPECT_EQ(b["enc-win"]["detail"],
            "Keine Windows-Geräte in Intune · keine passende Richtlinie in Intune");
  EXPECT_TRUE(b["enc-win"]["na"]);
  EXPECT_EQ(b["upd-and"]["detail"],
            "Keine Android-Geräte · Nicht per Schnittstelle prüfbar – bitte prüfen und bestätigen");
  // Platforms without devices are stored as 0 and not left out.
  EXPECT_EQ(platforms, (Json{{"Windows", 0}, {"macOS", 0}, {"iOS/iPadOS", 0}, {"Android", 0}}));
  // Nothing was read: the areas say so instead of failing.
  EXPECT_EQ(b["consent-off"]["detail"], "Autorisierungsrichtlinie nicht lesbar: ");
  // The text ends after the colon because the recorded error is appended to it and there is none
  // here. With one it reads "nicht lesbar: Microsoft 403 nein", as in DirectoryAndMailRules.
  EXPECT_EQ(b["exo-outbound"]["detail"], "nicht lesbar: ");
  EXPECT_EQ(b["dns-spf"]["detail"], "Keine verifizierten Domänen gelesen");
  // An empty policy list without an error counts as read, so the answer is that no policy is
  // active, not that the list is unreadable.
  EXPECT_EQ(b["ca-mfa"]["detail"], "keine aktive Richtlinie");
}

TEST_F(BaselineEval, WindowsDevicesPoliciesAndConditionalAccess) {
  // Five devices, w0 to w4; i < 3 makes the first three encrypted, hence "3 von 5" below.
  for (int i = 0; i < 5; ++i) {
    add("WindowsComputer", {{"intuneId", "w" + std::to_string(i)}, {"encrypted", i < 3}});
  }
  // Encrypted too, but outside the count. If it were included, the text would say 4 of 6.
  add("WindowsComputer", {{"displayName", "nur Agent"}, {"encrypted", true}});  // no intuneId
  add("MobileDevice", {{"intuneId", "m1"}, {"platform", "iPadOS"}});
  // Counts without an intuneId, and "IOS" matches in any case, so together with the iPad above the
  // iOS/iPadOS count becomes 2.
  add("PersonalDevice", {{"platform", "IOS"}});
  // Marked as removed, so Android stays at 0.
  add("PersonalDevice", {{"platform", "Android"}, {"m365Removed", true}});
  add("IntunePolicy", {{"displayName", "Pelkar BitLocker"},
                       {"policyType", "Endpunktschutz"},
                       {"platform", "Windows"},
                       {"settings", {"Verschlüsselung: BitLocker"}}});

  m365Data d;
  d.posture.ca = {Json{{"displayName", "MFA alle (Test)"},
                       {"state", "enabledForReportingButNotEnforced"},
                       {"conditions",
                        {{"users", {{"includeUsers", {"All"}}}},
                         {"applications", {{"includeApplications", {"All"}}}}}},
                       {"grantControls", {{"builtInControls", {"mfa"}}}}}};
  Json b = evaluate(d);
  EXPECT_EQ(b["enc-win"]["detail"], "Pelkar BitLocker · 3 von 5 Geräten erfüllt");
  // Both flags are set: the policy exists, which makes the variant ok, but only 3 of 5 devices
  // meet it, which makes it partial. Partial does not exclude ok.
  EXPECT_TRUE(b["enc-win"]["ok"]);
  EXPECT_TRUE(b["enc-win"]["partial"]);
  // The devices carry no firewall value and no policy fits. Nothing is in place, so this is not
  // partial either.
  EXPECT_EQ(b["fw-win"]["detail"], "keine passende Richtlinie in Intune · 0 von 5 Geräten erfüllt");
  EXPECT_FALSE(b["fw-win"]["partial"]);
  // The policy has the right content but runs in report-only mode, so it counts as partial and the
  // text says so before the policy's name.
  EXPECT_EQ(b["ca-mfa"]["detail"], "Nur Bericht: MFA alle (Test)");
  EXPECT_TRUE(b["ca-mfa"]["partial"]);
  EXPECT_EQ(platforms, (Json{{"Windows", 5}, {"macOS", 0}, {"iOS/iPadOS", 2}, {"Android", 0}}));

  // Security defaults now stand in for the policy: its name leaves the text and the variant is no
  // longer partial, although the report-only policy is still in the list.
  d.baseline.secDefaults = Json{{"isEnabled", true}};
  b = evaluate(d);
  EXPECT_EQ(b["ca-mfa"]["detail"], "Sicherheitsstandards (Security Defaults) aktiv");
  EXPECT_TRUE(b["ca-mfa"]["ok"]);
  EXPECT_FALSE(b["ca-mfa"]["partial"]);

  // An unreadable list keeps security defaults from deciding, and a synced licence without
  // Entra ID P1 names what is missing.
  d.posture.caErr = "403";
  add("License", {{"skuPart", "O365_BUSINESS_ESSENTIALS"}});
  b = evaluate(d);
  EXPECT_EQ(b["ca-mfa"]["detail"],
            "Conditional Access nicht lesbar (Entra ID P1, Policy.Read.All)");
  // An unreadable source makes the state unknown; it is not taken as a "no".
  EXPECT_FALSE(b["ca-mfa"]["known"]);
  EXPECT_EQ(b["ca-mfa"]["lic"], "Entra ID P1");
}

TEST_F(BaselineEval, DirectoryAndMailRules) {
  m365Data d;
  baselineData& in = d.baseline;
  // The rules look at the type as well as the value: false switches app registration off, while
  // the text "nein" is no boolean and leaves tenant creation counted as allowed.
  in.authz = Json{{"allowInvitesFrom", "everyone"},
                  {"defaultUserRolePermissions",
                   {{"permissionGrantPoliciesAssigned",
                     {"ManagePermissionGrantsForSelf.microsoft-user-default-recommended"}},
                    {"allowedToCreateApps", false},
                    {"allowedToCreateTenants", "nein"}}}};
  // Only the first domain is reported. The federated one is passed over, and 2147483647 days count
  // as no expiry.
  in.domains = {
      Json{{"id", "b.test"}, {"isVerified", true}, {"passwordValidityPeriodInDays", 90}},
      Json{{"id", "fed.test"}, {"isVerified", true}, {"authenticationType", "Federated"}},
      Json{{"id", "x.test"}, {"isVerified", true}, {"passwordValidityPeriodInDays", 2147483647}}};
  // One policy that permits forwarding is enough to fail the variant, even though the other one is
  // "Off".
  in.exoOutbound =
      JsonList{Json{{"AutoForwardingMode", "Off"}}, Json{{"AutoForwardingMode", "Automatic"}}};
  // A list that is set but empty means "read, nothing found" and gives a known state. A source
  // that was not read stays unset, and its text in errs, stored under the name of the source,
  // explains why.
  in.exoMalware = JsonList{};
  in.errs["exoTransport"] = "Microsoft 403 nein";
  in.errs["roles"] = "kaputt";
  Json b = evaluate(d);
  EXPECT_FALSE(b["consent-off"]["ok"]);
  EXPECT_EQ(b["consent-off"]["detail"],
            "Benutzer dürfen Apps zustimmen "
            "(ManagePermissionGrantsForSelf.microsoft-user-default-recommended)");
  EXPECT_TRUE(b["appreg-off"]["ok"]);
  EXPECT_EQ(b["guest-invite"]["detail"], "Einladungen von: jedem (auch Gästen)");
  EXPECT_EQ(b["tenant-create-off"]["detail"], "Benutzer dürfen Mandanten erstellen");
  EXPECT_EQ(b["pw-noexpire"]["detail"], "b.test (90 Tage)");
  // Both variants that rest on the role members share this text. The recorded reason "kaputt" is
  // not shown here, unlike the one for the transport settings.
  EXPECT_EQ(b["ga-count"]["detail"], "Rollen nicht lesbar");
  EXPECT_EQ(b["breakglass"]["detail"], "Rollen nicht lesbar");
  EXPECT_EQ(b["exo-fwd"]["detail"], "Externe Weiterleitung erlaubt bzw. automatisch");
  EXPECT_TRUE(b["exo-attfilter"]["known"]);  // read, but empty
  EXPECT_FALSE(b["exo-attfilter"]["ok"]);
  EXPECT_EQ(b["exo-smtpauth"]["detail"], "nicht lesbar: Microsoft 403 nein");
  EXPECT_FALSE(b["exo-smtpauth"]["known"]);
}

TEST_F(BaselineEval, ExtensionRules) {
  m365Data d;
  baselineData& in = d.baseline;
  // The quota is cut to a whole number: 20.9 is shown as 20 and passes, while 21 fails further
  // down. For the local administrators one of two settings is strict, which makes that variant
  // partial.
  in.devReg = Json{{"userDeviceQuota", 20.9},
                   {"azureADJoin",
                    {{"localAdmins",
                      {{"enableGlobalAdmins", false},
                       {"registeringUsers",
                        {{"@odata.type", "#microsoft.graph.allDeviceRegistrationMembership"}}}}}}}};
  // The words are split at commas and at tabs, so "a,b\tc" counts as three. The switch arrives as
  // text, and "TRUE" is accepted in upper case.
  in.groupSettings = JsonList{Json{{"templateId", "5cf42378-d67d-4f36-ba46-e8b86229381d"},
                                   {"values",
                                    {{{"name", "BannedPasswordList"}, {"value", "a,b\tc"}},
                                     {{"name", "EnableBannedPasswordCheck"}, {"value", "TRUE"}}}}}};
  // Three limits of 0 are read as Microsoft's defaults and not as a limit of nothing. That fails
  // the variant, although blocking and notification are both set.
  in.exoOutbound = JsonList{Json{{"RecipientLimitExternalPerHour", 0},
                                 {"RecipientLimitInternalPerHour", 0},
                                 {"RecipientLimitPerDay", 0},
                                 {"ActionWhenThresholdReached", "BlockUser"},
                                 {"NotifyOutboundSpam", true}}};
  // The members are the SPF result and the DMARC policy. b.test goes in first, but the texts list
  // a.test first, so the order is by name and not by insertion.
  in.dns["b.test"] = dnsMail{true, "none"};
  in.dns["a.test"] = dnsMail{true, ""};
  // 10800 seconds are 180 minutes and still pass; 10801 in the second round does not.
  in.spo = Json{{"idleSessionSignOut", {{"isEnabled", true}, {"signOutAfterInSeconds", 10800}}},
                {"isResharingByExternalUsersEnabled", true},
                {"isRequireAcceptingUserToMatchInvitedUserEnabled", true}};
  // Emergency accounts are recognised by user name or display name, in any case. Four of the five
  // match; the text names three and adds "(+1)". The fifth is an ordinary administrator.
  in.gaMembers = {
      Json{{"userPrincipalName", "NOTFALL1@x.test"}}, Json{{"displayName", "Notfallkonto 2"}},
      Json{{"userPrincipalName", "notfall3@x.test"}},
      Json{{"userPrincipalName", "notfall4@x.test"}}, Json{{"userPrincipalName", "chefin@x.test"}}};
  Json b = evaluate(d);
  EXPECT_TRUE(b["devreg-quota"]["ok"]);
  EXPECT_THAT(b["devreg-quota"]["detail"].get<std::string>(),
              HasSubstr("Höchstens 20 Geräte je Benutzer"));
  EXPECT_TRUE(b["devreg-admins"]["partial"]);
  EXPECT_THAT(b["devreg-admins"]["detail"].get<std::string>(),
              HasSubstr("Registrierende Benutzer werden lokale Administratoren"));
  EXPECT_TRUE(b["banned-pw"]["ok"]);
  EXPECT_EQ(b["banned-pw"]["detail"], "3 gesperrte Begriffe, Prüfung aktiv");
  EXPECT_FALSE(b["exo-outbound"]["ok"]);
  EXPECT_EQ(b["exo-outbound"]["detail"],
            "Standardgrenzen von Microsoft · bei Überschreitung: Absender sperren · "
            "Benachrichtigung aktiv");
  EXPECT_EQ(b["dns-dmarc"]["detail"], "Schwach/fehlend: a.test (kein DMARC), b.test (none)");
  EXPECT_EQ(b["dns-spf"]["detail"], "SPF für a.test, b.test");
  EXPECT_TRUE(b["spo-idle"]["ok"]);
  EXPECT_EQ(b["spo-idle"]["detail"], "Abmeldung nach 180 Minuten");
  EXPECT_TRUE(b["spo-guests"]["partial"]);
  EXPECT_TRUE(b["breakglass"]["ok"]);
  EXPECT_EQ(b["breakglass"]["detail"], "NOTFALL1@x.test, Notfallkonto 2, notfall3@x.test (+1)");

  // Replaces the whole object, so the settings for local administrators are gone. Missing ones
  // count as open, and the text then names both groups.
  in.devReg = Json{{"userDeviceQuota", 21}};
  // The two sharing settings are missing now. They count as off, which is good for resharing and
  // bad for matching the invited account, so the variant stays partial.
  in.spo = Json{{"idleSessionSignOut", {{"isEnabled", true}, {"signOutAfterInSeconds", 10801}}}};
  // Index 1 is the entry that switches the check on, so the three words remain and only the check
  // goes off.
  in.groupSettings->front()["values"][1]["value"] = "false";
  // Keeps the first account only. A single emergency account gives partial, not ok.
  in.gaMembers.resize(1);
  // Assigning the map drops a.test and b.test, whose weak DMARC would otherwise still fail the
  // variant.
  in.dns = {{"t.test", dnsMail{true, "quarantine"}}};
  b = evaluate(d);
  EXPECT_TRUE(b["dns-spf"]["ok"]);
  EXPECT_TRUE(b["dns-dmarc"]["ok"]);
  EXPECT_EQ(b["dns-dmarc"]["detail"], "DMARC quarantine/reject für alle Domänen");
  EXPECT_FALSE(b["devreg-quota"]["ok"]);
  EXPECT_THAT(
      b["devreg-admins"]["detail"].get<std::string>(),
      HasSubstr("Globale Admins und registrierende Benutzer werden lokale Administratoren"));
  EXPECT_FALSE(b["spo-idle"]["ok"]);
  EXPECT_EQ(b["banned-pw"]["detail"], "3 gesperrte Begriffe, Prüfung aus");
  EXPECT_TRUE(b["breakglass"]["partial"]);
  EXPECT_EQ(b["breakglass"]["detail"], "Nur ein Notfallkonto: NOTFALL1@x.test");
  EXPECT_EQ(b["spo-guests"]["detail"],
            "Weiterteilen durch Gäste aus · Konto muss Einladung entsprechen: nein");
  EXPECT_TRUE(b["spo-guests"]["partial"]);
}

TEST_F(BaselineEval, SharedMailboxesThatCanSignIn) {
  const std::string uid = add("User", {{"accountEnabled", true}});
  // Written by hand because add() sets only the organisation, and the rule needs the owner:
  // whether a shared mailbox can sign in depends on its owner's account.
  app->store().Write([&](Tx& tx) {
    Obj m;
    m.Class = "Mailbox";
    m.P = {{"mbxType", "SharedMailbox"}, {"address", "info@b.test"}};
    m.Rel["org"] = {org};
    m.Rel["owner"] = {uid};
    tx.Add(std::move(m));
  });
  // Removed from the tenant, so it must appear neither in the list of open mailboxes nor in the
  // count, which stays at 1.
  add("Mailbox", {{"mbxType", "SharedMailbox"}, {"address", "alt@b.test"}, {"m365Removed", true}});
  Json b = evaluate(m365Data{});
  EXPECT_EQ(b["shared-signin"]["detail"], "Anmeldung möglich: info@b.test");
  // Only the user changes here. The mailbox itself is untouched and still moves from open to
  // blocked.
  app->store().Write([&](Tx& tx) { tx.Mut(uid)->P["accountEnabled"] = false; });
  b = evaluate(m365Data{});
  EXPECT_EQ(b["shared-signin"]["detail"], "Alle 1 freigegebenen Postfächer gesperrt");
}

}  // namespace
}  // namespace pelkar
