// Activation of baseline variants: every action's requests as the recording transport sees
// them, the shared steps, the banned words, the emergency accounts against the in-process
// simulator, and both routes with their checks, jobs and history.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "auth/vault.h"
#include "base/cancel.h"
#include "base/crypto.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "identity/module.h"
#include "m365/activate/activate.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "m365/client/client.h"
#include "store/ids.h"
#include "support/eventually.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::kBakeryTenant;
using testing::kLawTenant;
using testing::makeRequest;
using testing::record;

// The array is static, so it still exists after the return even if Modules merely refers to its
// elements. The four modules are those the tests build their App from.
Modules actModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &identityModule(),
                                           &m365Module()};
  return kModules;
}

// An App whose client talks to a scripted transport: over the App's simulator, or, for the
// request tables, alone (a token for the identity platform, an empty collection for the rest).
class ActFixture : public ::testing::Test {
 protected:
  // Decides whether the App's simulator stands behind the scripted transport. SetUp() calls it
  // after construction has finished, so an override in a derived fixture takes effect there; a
  // call from the constructor would not reach it.
  virtual bool withSim() const { return true; }
  // Hook for files that have to be in the data directory before the App is built. SetUp() runs it
  // first; ActNoVault uses it to plant an unusable key file.
  virtual void prepareDir() {}

  // The order matters: the directory is prepared before the App is made from it, and the App must
  // exist before simHandler(*app) can be wrapped in the transport. The organisation is added last,
  // as a plain object with a name and a tenant id, with no sync run.
  void SetUp() override {
    prepareDir();
    app = dir.app(actModules());
    // Every request here is to be answered directly, however long a loaded machine takes.
    app->config.longRequestWait = testing::kEventually;
    // With a null backend the transport has no simulator to pass requests on to, so the answers
    // come from the rules a test adds and from the defaults described above the class.
    transport =
        std::make_shared<ScriptedTransport>(withSim() ? simTransport(simHandler(*app)) : nullptr);
    // Latency is set to zero so that simulated answers cost the tests no waiting time.
    simulator(*app).latency = std::chrono::milliseconds(0);
    // The factory ignores the configuration it is given and hands out the same transport each
    // time. Whatever connection the client asks for, its requests end up in the one recording that
    // calls() reads. The fake clock is installed alongside it.
    setMsTransports(
        *app, [this](const msConfig&) -> std::shared_ptr<MsTransport> { return transport; },
        std::make_shared<testing::FakeMsClock>());
    org = addOrg("Bäckerei Test", kBakeryTenant);
    app->store().Write([](Tx& tx) { tx.Settings()["m365Mode"] = "sim"; });
  }

  // Adds a customer linked to the given tenant and returns its new id. The tenant decides which
  // simulated data the customer meets: kBakeryTenant has one emergency account, kLawTenant already
  // has its accounts and its own banned words.
  std::string addOrg(const std::string& name, const std::string& tenant) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = name;
      o.P["tenantId"] = tenant;
      return tx.Add(std::move(o))->ID;
    });
  }

  // Runs a single action directly, past the routes, so there is no permission check, no history
  // entry and no sync. The call uses kBakeryTenant and the fixture's current mailboxes and facts,
  // which a test must set beforehand. The id has to be in the catalogue, even if it has no action,
  // because at() throws for an unknown one.
  ActResult act(const std::string& id, const std::string& mode = "report",
                const std::string& group = "") {
    // EXPECT is used because the ASSERT macros return without a value and therefore cannot stand
    // in a function that returns an ActResult.
    const BaselineReq* r = blReqOfVariant(id);
    EXPECT_NE(r, nullptr) << id;
    const BaselineVariant& v = *baselineByVariant().at(id);
    return activateVariant(CancelCtx(), ms(*app), kBakeryTenant, *r, v, mode, group, mailboxes,
                           facts);
  }

  // The requests to Microsoft services, identity platform left out: "METHOD /path" for Graph,
  // "EXO name" for a cmdlet.
  struct Call {
    std::string what;
    // Stays a null Json when the request was sent without a body, as with a GET.
    Json body;
  };
  // Rebuilds the list from the transport's recording on every call, in the order of sending. It
  // covers what was sent since the last transport->clear(), so a test clears first when it wants
  // to count the requests of one step. Paths keep their percent-encoding and their query, for
  // example "/v1.0/groups?$select=id,displayName".
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const MsRecorded& r : transport->requests()) {
      // Token requests are left out, so the expected lists do not depend on when the client
      // fetches a token.
      if (r.url.find(kLoginHost) != std::string::npos) continue;
      // parse() throws on an empty text, hence the separate case. A body that is present but is
      // not JSON also throws and fails the test.
      Json body = r.body.empty() ? Json() : Json::parse(r.body);
      // Exchange cmdlets are told apart by their body, not by their address: the URL just says
      // InvokeCommand, and the cmdlet's name is inside CmdletInput.
      if (r.url.find("/InvokeCommand") != std::string::npos) {
        out.push_back(Call{"EXO " + body["CmdletInput"]["CmdletName"].get<std::string>(), body});
      } else {
        out.push_back(Call{r.method + " " + r.path(), body});
      }
    }
    return out;
  }
  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.what);
    return out;
  }
  // Compares the whole text, query included. "POST /v1.0/users" therefore does not count a request
  // to a path below it.
  size_t count(std::string_view what) const {
    size_t n = 0;
    for (const Call& c : calls()) n += c.what == what;
    return n;
  }

  // The plain auto return type drops references, so the result is handed out by value. A callback
  // that returns a pointer into the store would still leave it dangling; the helpers here copy the
  // objects for that reason.
  template <typename F>
  auto read(F&& fn) {
    return app->store().Read(std::forward<F>(fn));
  }
  // Returns a copy that remains usable after the transaction. It does not follow later changes, so
  // tests call get() again after each step. The id must exist, because the pointer is dereferenced
  // at once.
  Obj get(const std::string& id) {
    return read([&](const Tx& tx) { return *tx.Get(id); });
  }

  // Declared before app on purpose: members are destroyed in reverse order, so the directory
  // outlives the App that works in it.
  testing::ServerTestDir dir;
  std::unique_ptr<App> app;
  std::shared_ptr<ScriptedTransport> transport;
  std::string org;
  // Mailboxes handed to the action. Their number appears in the archive text: one entry gives
  // "Archiv für 1 Postfächer", none gives 0.
  std::vector<std::string> mailboxes;
  // Further inputs of single actions: Shared holds the user ids that shared-signin blocks, Notify
  // is the recipient in exo-outbound, and OrgName and Domain feed the banned words.
  actExtra facts;
};

// The request tables run without the simulator, so every answer an action sees is written out here
// and a test can predict each path and count exactly.
class ActBodies : public ActFixture {
 protected:
  bool withSim() const override { return false; }
  // The base SetUp() comes first because script() adds its rules to the transport created there.
  void SetUp() override {
    ActFixture::SetUp();
    script();
  }
  // Kept apart from SetUp() because transport->clear() wipes the rules together with the
  // recording; a test that clears calls this again to get the standard answers back. It also
  // refills facts.Shared, facts.Notify and mailboxes, so a test that wants them empty must not
  // call it afterwards.
  void script() {
    // The wanted entry is the second one, so the action has to choose by @odata.type and not take
    // the first. The space in "enr 1" shows that ids are encoded in paths: the expected request
    // ends in enr%201.
    transport->answer("/deviceEnrollmentConfigurations", Json::parse(R"({"value": [
      {"@odata.type": "#microsoft.graph.deviceEnrollmentLimitConfiguration", "id": "lim"},
      {"@odata.type": "#microsoft.graph.deviceEnrollmentPlatformRestrictionsConfiguration",
       "id": "enr 1"}]})"));
    // Just a.de is both verified and managed. b.de is unverified and c.de is federated, so
    // pw-noexpire must patch one domain and report "1 Domäne(n)".
    transport->answer("/v1.0/domains", Json::parse(R"({"value": [
      {"id": "a.de", "isVerified": true, "authenticationType": "Managed"},
      {"id": "b.de", "isVerified": false},
      {"id": "c.de", "isVerified": true, "authenticationType": "Federated"}]})"));
    // The policy is read, changed and written back whole with PUT. Context, id, displayName and
    // description must not come back: devreg-quota expects a body of exactly userDeviceQuota,
    // changed from 50 to 20, and the untouched azureADJoin.
    transport->answer("/deviceRegistrationPolicy", Json::parse(R"({
      "@odata.context": "ctx", "id": "drp", "displayName": "d", "description": "e",
      "userDeviceQuota": 50, "azureADJoin": {"isAdminConfigurable": true}})"));
    // The question mark limits this rule to the read with its $select; the later PATCH to the same
    // path has no query. The "other" setting has to survive the write, so the expected body holds
    // it next to secureByDefault.
    transport->answer("/beta/deviceManagement?", Json::parse(R"({"settings": {"other": 1}})"));
    // Cmdlets share one URL, so the rule looks for the cmdlet name in the body. One domain is off
    // and one is on; the expected single Set call for a.de shows that a domain already signing is
    // left alone.
    transport->add(MsRule{.bodyHas = "Get-DkimSigningConfig",
                          .status = 200,
                          .body = R"({"value": [{"Domain": "a.de", "Enabled": false},
                                                {"Domain": "b.de", "Enabled": true}]})"});
    // Two entries, because the action must read them before it empties the list: its text names
    // both, so they can be set up again elsewhere.
    transport->add(MsRule{.bodyHas = "Get-HostedConnectionFilterPolicy",
                          .status = 200,
                          .body = R"({"value": [{"IPAllowList": ["203.0.113.10",
                                                                 "198.51.100.0/24"]}]})"});
    // Answers creations on Graph with the id "p 1". The follow-up calls need that id, and its
    // space turns into the "p%201" seen in the expected assign and targetApps paths. Exchange and
    // token requests go to other hosts and do not match.
    transport->add(MsRule{.method = "POST",
                          .urlHas = "graph.microsoft.com/",
                          .status = 201,
                          .body = R"({"id": "p 1"})"});
    facts.Shared = {"u 1"};
    facts.Notify = "support@msp.de";
    mailboxes = {"a@x.de"};
  }
};

// One row per variant with an action: the calls it makes, what its first write carries, and
// its text.
struct BodyCase {
  std::string id;
  // The complete sequence in order, reads included. An extra, missing or swapped request fails the
  // comparison.
  std::vector<std::string> calls;
  // Checked against the first write alone. An empty pointer means the whole body, so a superfluous
  // field is noticed as well; a pointer to an object compares that whole object, not just the
  // fields named here.
  std::vector<std::pair<std::string, std::string>> probes;  // JSON pointer, JSON value
  std::string text;                                         // exact; empty: an Intune policy's text
};

std::string intuneColl(std::string_view version, std::string_view coll) {
  return "/" + std::string(version) + "/deviceManagement/" + std::string(coll);
}
// Builds the row for a policy that is created and then assigned under the id the scripted answer
// gave it. The empty text tells the test to derive the expected text from the policy's name. Tests
// also recognise these rows by their two calls, the second ending in "/assign".
BodyCase intune(std::string id, std::string_view version, std::string_view coll,
                std::vector<std::pair<std::string, std::string>> probes) {
  const std::string c = intuneColl(version, coll);
  return BodyCase{
      std::move(id), {"POST " + c, "POST " + c + "/p%201/assign"}, std::move(probes), ""};
}
const std::string kCfg = "deviceConfigurations";
const std::string kComp = "deviceCompliancePolicies";
const std::string kCA = "POST /v1.0/identity/conditionalAccess/policies";
// Seven rows share this one request, so for them the probe on the whole body is what tells the
// actions apart.
const std::string kAuthz = "PATCH /v1.0/policies/authorizationPolicy";
const std::string kMethods =
    "PATCH /v1.0/policies/authenticationMethodsPolicy/authenticationMethodConfigurations/";
const std::string kSpo = "PATCH /v1.0/admin/sharepoint/settings";
const std::string kDevReg = "/beta/policies/deviceRegistrationPolicy";
// Says "Nur Bericht" because act() uses the mode "report" unless told otherwise.
const std::string kCAText = "Richtlinie für bedingten Zugriff angelegt (Nur Bericht)";

// The expectations for each action, built anew on every call. Some values are derived: spo-idle
// signs out after 10800 seconds, which is the 3 hours in its text, and warns 900 seconds, or 15
// minutes, earlier. Where a row has two writes, such as mfa-weak-off with Sms and Voice, both
// appear in the call list but the probes look at the first.
std::vector<BodyCase> bodyCases() {
  // A slash starts the JSON pointer and the rest is the key. The @ and the dot have no special
  // meaning in a pointer and need no escaping.
  const std::string type = "/@odata.type";
  return {
      intune("enc-win", "v1.0", kCfg,
             {{type, R"("#microsoft.graph.windows10EndpointProtectionConfiguration")"},
              {"/bitLockerEncryptDevice", "true"},
              {"/bitLockerRecoveryPasswordRotation", R"("enabledForAzureAd")"},
              {"/bitLockerSystemDrivePolicy/startupAuthenticationTpmUsage", R"("allowed")"},
              {"/bitLockerSystemDrivePolicy/recoveryOptions/recoveryInformationToStore",
               R"("passwordAndKey")"},
              {"/bitLockerFixedDrivePolicy", R"({"encryptionMethod": "xtsAes256"})"}}),
      intune("comp-win", "v1.0", kComp,
             {{type, R"("#microsoft.graph.windows10CompliancePolicy")"},
              {"/antiSpywareRequired", "true"},
              {"/osMinimumVersion", R"("10.0.19045")"}}),
      intune("lock-win", "v1.0", kCfg,
             {{type, R"("#microsoft.graph.windows10GeneralConfiguration")"},
              {"/displayName", "\"Pelkar – Kennwort und automatische Bildschirmsperre (Windows)\""},
              {"/passwordRequiredType", R"("alphanumeric")"},
              {"/passwordMinimumLength", "12"},
              {"/passwordMinutesOfInactivityBeforeScreenTimeout", "15"}}),
      intune("av-win", "v1.0", kCfg,
             {{"/defenderCloudBlockLevel", R"("high")"},
              {"/defenderScanRemovableDrivesDuringFullScan", "true"},
              {"/defenderSignatureUpdateIntervalInHours", "4"},
              {"/defenderDaysBeforeDeletingQuarantinedMalware", "30"}}),
      intune("fw-win", "v1.0", kCfg,
             {{"/firewallProfilePrivate",
               R"({"firewallEnabled": "allowed", "inboundConnectionsBlocked": true})"}}),
      intune("upd-win", "v1.0", kCfg,
             {{type, R"("#microsoft.graph.windowsUpdateForBusinessConfiguration")"},
              {"/driversExcluded", "false"},
              {"/featureUpdatesDeferralPeriodInDays", "30"},
              {"/installationSchedule/activeHoursEnd", R"("18:00:00.0000000")"}}),
      intune("rem-win", "v1.0", kCfg, {{"/storageBlockRemovableStorage", "true"}}),
      intune("asr-win", "v1.0", kCfg,
             {{"/defenderUntrustedUSBProcessType", R"("block")"},
              {"/defenderAdobeReaderLaunchChildProcess", R"("enable")"}}),
      intune("ss-win", "v1.0", kCfg, {{"/smartScreenBlockPromptOverrideForFiles", "true"}}),
      intune("cg-win", "beta", kCfg,
             {{"/displayName", "\"Pelkar – Credential Guard (Windows)\""},
              {"/deviceGuardSecureBootWithDMA", R"("withDMA")"}}),
      intune("lsa-win", "v1.0", kCfg,
             {{type, R"("#microsoft.graph.windows10CustomConfiguration")"},
              {"/omaSettings/0/@odata.type", R"("#microsoft.graph.omaSettingInteger")"},
              {"/omaSettings/0/value", "1"}}),
      intune("ntlm-win", "beta", kCfg,
             {{"/lanManagerAuthenticationLevel", R"("lmNtlmV2AndNotLmOrNtm")"},
              {"/localSecurityOptionsMinimumSessionSecurityForNtlmSspBasedServers",
               R"("ntlmV2And128BitEncryption")"}}),
      intune("netprot-win", "beta", kCfg, {{"/defenderGuardMyFoldersType", R"("auditMode")"}}),
      intune("edr-win", "beta", kCfg,
             {{type, R"("#microsoft.graph.windowsDefenderAdvancedThreatProtectionConfiguration")"},
              {"/allowSampleSharing", "true"}}),
      intune("enc-mac", "v1.0", kCfg, {{"/fileVaultNumberOfTimesUserCanIgnore", "0"}}),
      intune("comp-mac", "v1.0", kComp,
             {{type, R"("#microsoft.graph.macOSCompliancePolicy")"},
              {"/osMinimumVersion", R"("14.0")"}}),
      intune("lock-mac", "v1.0", kCfg, {{"/passwordMinutesOfInactivityBeforeLock", "15"}}),
      intune("fw-mac", "v1.0", kCfg, {{"/firewallEnableStealthMode", "true"}}),
      intune("upd-mac", "beta", kCfg, {{"/firmwareUpdateBehavior", R"("installASAP")"}}),
      intune("ss-mac", "v1.0", kCfg, {{"/gatekeeperBlockOverride", "true"}}),
      intune("lock-ios", "v1.0", kCfg,
             {{type, R"("#microsoft.graph.iosGeneralDeviceConfiguration")"},
              {"/passcodeRequiredType", R"("numeric")"}}),
      intune("enc-ios", "v1.0", kCfg, {{"/passcodeMinutesOfInactivityBeforeLock", "5"}}),
      intune("comp-ios", "v1.0", kComp, {{"/securityBlockJailbrokenDevices", "true"}}),
      intune("upd-ios", "beta", kCfg,
             {{"/scheduledInstallDays/6", R"("sunday")"}, {"/utcTimeOffsetInMinutes", "60"}}),
      intune("enc-and", "v1.0", kComp,
             {{type, R"("#microsoft.graph.androidWorkProfileCompliancePolicy")"},
              {"/passwordRequiredType", R"("numericComplex")"}}),
      intune("comp-and", "v1.0", kComp,
             {{"/storageRequireEncryption", "true"}, {"/osMinimumVersion", R"("12.0")"}}),
      intune("lock-and", "v1.0", kCfg, {{"/workProfilePasswordMinimumLength", "6"}}),
      {"laps-win",
       {"POST /beta/deviceManagement/configurationPolicies",
        "POST /beta/deviceManagement/configurationPolicies/p%201/assign"},
       {{"/technologies", R"("mdm")"},
        {"/settings/0/settingInstance/choiceSettingValue/value",
         R"("device_vendor_msft_laps_policies_backupdirectory_1")"},
        {"/settings/0/settingInstance/choiceSettingValue/children/0/simpleSettingValue/value",
         "30"}},
       ""},

      {"mam-ios",
       {"POST /v1.0/deviceAppManagement/iosManagedAppProtections",
        "POST /v1.0/deviceAppManagement/iosManagedAppProtections/p%201/targetApps",
        "POST /v1.0/deviceAppManagement/iosManagedAppProtections/p%201/assign"},
       {{"/appDataEncryptionType", R"("whenDeviceLocked")"},
        {"/allowedOutboundClipboardSharingLevel", R"("managedAppsWithPasteIn")"},
        {"/maximumPinRetries", "5"}},
       "App-Schutzrichtlinie angelegt (Outlook, Teams, OneDrive, Edge) und der Gruppe zugewiesen"},
      {"mam-and",
       {"POST /v1.0/deviceAppManagement/androidManagedAppProtections",
        "POST /v1.0/deviceAppManagement/androidManagedAppProtections/p%201/targetApps",
        "POST /v1.0/deviceAppManagement/androidManagedAppProtections/p%201/assign"},
       {{"/encryptAppData", "true"}, {"/periodOfflineBeforeWipeIsEnforced", R"("P90D")"}},
       "App-Schutzrichtlinie angelegt (Outlook, Teams, OneDrive, Edge) und der Gruppe zugewiesen"},
      {"intune-securebydefault",
       {"GET /beta/deviceManagement?$select=settings", "PATCH /beta/deviceManagement"},
       {{"", R"({"settings": {"other": 1, "secureByDefault": true}})"}},
       "Geräte ohne Konformitätsrichtlinie gelten jetzt als nicht konform"},
      {"intune-personal-win",
       {"GET /v1.0/deviceManagement/deviceEnrollmentConfigurations",
        "PATCH /v1.0/deviceManagement/deviceEnrollmentConfigurations/enr%201"},
       {{"", R"({"@odata.type":
                   "#microsoft.graph.deviceEnrollmentPlatformRestrictionsConfiguration",
                 "windowsRestriction": {"platformBlocked": false,
                                        "personalDeviceEnrollmentBlocked": true}})"}},
       "Registrierung privater Windows-Geräte blockiert (Standardbeschränkung)"},

      {"ca-mfa",
       {kCA},
       {{"/grantControls", R"({"operator": "OR", "builtInControls": ["mfa"]})"},
        {"/conditions/applications", R"({"includeApplications": ["All"]})"},
        {"/conditions/clientAppTypes", R"(["all"])"}},
       kCAText},
      {"ca-admin-mfa", {kCA}, {{"/grantControls/builtInControls", R"(["mfa"])"}}, kCAText},
      {"ca-admin-session",
       {kCA},
       {{"/sessionControls", R"({"signInFrequency": {"value": 4, "type": "hours",
                                                       "isEnabled": true},
                                  "persistentBrowser": {"mode": "never", "isEnabled": true}})"}},
       kCAText},
      {"ca-admin-phish",
       {kCA},
       {{"/grantControls", R"({"operator": "OR", "authenticationStrength":
                               {"id": "00000000-0000-0000-0000-000000000004"}})"}},
       kCAText},
      {"ca-legacy", {kCA}, {{"/grantControls/builtInControls", R"(["block"])"}}, kCAText},
      {"ca-device",
       {kCA},
       {{"/grantControls/builtInControls", R"(["compliantDevice", "domainJoinedDevice"])"}},
       kCAText},
      {"ca-signinrisk",
       {kCA},
       {{"/conditions/signInRiskLevels", R"(["high", "medium"])"}},
       kCAText},
      {"ca-userrisk",
       {kCA},
       {{"/conditions/userRiskLevels", R"(["high"])"},
        {"/grantControls", R"({"operator": "AND", "builtInControls": ["mfa", "passwordChange"]})"}},
       kCAText},
      {"ca-devicecode",
       {kCA},
       {{"/conditions/authenticationFlows",
         R"({"transferMethods": "deviceCodeFlow,authenticationTransfer"})"}},
       kCAText},
      {"ca-secinfo",
       {kCA},
       {{"/conditions/applications",
         R"({"includeUserActions": ["urn:user:registersecurityinfo"]})"}},
       kCAText},
      {"ca-enroll",
       {kCA},
       {{"/conditions/applications",
         R"({"includeApplications": ["d4ebce55-015a-49b5-a083-c84d1797ae8c"]})"},
        {"/sessionControls", R"({"signInFrequency": {"isEnabled": true,
           "frequencyInterval": "everyTime",
           "authenticationType": "primaryAndSecondaryAuthentication"}})"}},
       kCAText},
      {"ca-mam",
       {kCA},
       {{"/conditions/platforms", R"({"includePlatforms": ["android", "iOS"]})"},
        {"/grantControls/builtInControls", R"(["compliantApplication", "compliantDevice"])"}},
       kCAText},

      {"consent-off",
       {kAuthz},
       {{"", R"({"defaultUserRolePermissions": {"permissionGrantPoliciesAssigned": []}})"}},
       "Benutzerzustimmung deaktiviert"},
      {"appreg-off",
       {kAuthz},
       {{"", R"({"defaultUserRolePermissions": {"allowedToCreateApps": false}})"}},
       "App-Registrierung nur für Administratoren"},
      {"secgroup-off",
       {kAuthz},
       {{"", R"({"defaultUserRolePermissions": {"allowedToCreateSecurityGroups": false}})"}},
       "Benutzer können keine Sicherheitsgruppen erstellen"},
      {"tenant-create-off",
       {kAuthz},
       {{"", R"({"defaultUserRolePermissions": {"allowedToCreateTenants": false}})"}},
       "Benutzer können keine Mandanten erstellen"},
      {"devreg-bitlocker",
       {kAuthz},
       {{"",
         R"({"defaultUserRolePermissions": {"allowedToReadBitlockerKeysForOwnedDevice": false}})"}},
       "Benutzer können BitLocker-Schlüssel nicht mehr selbst abrufen"},
      {"guest-invite",
       {kAuthz},
       {{"", R"({"allowInvitesFrom": "adminsAndGuestInviters"})"}},
       "Gasteinladungen beschränkt"},
      {"guest-restricted",
       {kAuthz},
       {{"", R"({"guestUserRoleId": "2af84b1e-32c8-42b7-82bc-daa82404023b"})"}},
       "Gäste sehen nur noch ihre eigenen Verzeichnisobjekte"},
      {"passkey-on",
       {kMethods + "Fido2"},
       {{"", R"({"@odata.type": "#microsoft.graph.fido2AuthenticationMethodConfiguration",
                 "state": "enabled", "isSelfServiceRegistrationAllowed": true})"}},
       "Passkeys (FIDO2) inkl. Microsoft Authenticator aktiviert"},
      {"mfa-email-off",
       {kMethods + "Email"},
       {{"", R"({"@odata.type": "#microsoft.graph.emailAuthenticationMethodConfiguration",
                 "state": "disabled"})"}},
       "E-Mail-Einmalkennung als Methode deaktiviert"},
      {"mfa-sysprefer",
       {"PATCH /beta/policies/authenticationMethodsPolicy"},
       {{"", R"({"systemCredentialPreferences": {"state": "enabled",
                 "includeTargets": [{"id": "all_users", "targetType": "group"}],
                 "excludeTargets": []}})"}},
       "Vom System bevorzugte MFA aktiviert"},
      {"mfa-report",
       {"PATCH /beta/policies/authenticationMethodsPolicy"},
       {{"", R"({"reportSuspiciousActivitySettings": {"state": "enabled",
                 "includeTarget": {"targetType": "group", "id": "all_users"},
                 "voiceReportingCode": 0}})"}},
       "„Verdächtige Aktivität melden“ aktiviert"},
      {"admin-consent-wf",
       {"PUT /v1.0/policies/adminConsentRequestPolicy"},
       {{"/requestDurationInDays", "30"},
        {"/reviewers",
         R"([{"query": "/beta/roleManagement/directory/roleAssignments?$filter=roleDefinitionId eq '62e90394-69f5-4237-9190-012177145e10'",
              "queryType": "MicrosoftGraph"}])"}},
       "Workflow für Administratorzustimmung aktiv (Prüfer: globale Administratoren, 30 Tage)"},
      {"laps-entra",
       {"GET " + kDevReg, "PUT " + kDevReg},
       {{"/localAdminPassword", R"({"isEnabled": true})"}, {"/userDeviceQuota", "50"}},
       "Microsoft Entra LAPS aktiviert"},
      {"devreg-quota",
       {"GET " + kDevReg, "PUT " + kDevReg},
       {{"", R"({"userDeviceQuota": 20, "azureADJoin": {"isAdminConfigurable": true}})"}},
       "Höchstens 20 Geräte je Benutzer"},
      {"devreg-admins",
       {"GET " + kDevReg, "PUT " + kDevReg},
       {{"/azureADJoin", R"({"isAdminConfigurable": true, "localAdmins": {
           "enableGlobalAdmins": false, "registeringUsers":
           {"@odata.type": "#microsoft.graph.noDeviceRegistrationMembership"}}})"}},
       "Keine automatischen lokalen Administratoren beim Entra-Beitritt"},
      {"mfa-weak-off",
       {kMethods + "Sms", kMethods + "Voice"},
       {{"", R"({"@odata.type": "#microsoft.graph.smsAuthenticationMethodConfiguration",
                 "state": "disabled"})"}},
       "SMS und Sprachanruf als Methode deaktiviert"},
      {"pw-noexpire",
       {"GET /v1.0/domains", "PATCH /v1.0/domains/a.de"},
       {{"", R"({"passwordValidityPeriodInDays": 2147483647})"}},
       "Kennwortablauf für 1 Domäne(n) deaktiviert"},
      {"shared-signin",
       {"PATCH /v1.0/users/u%201"},
       {{"", R"({"accountEnabled": false})"}},
       "Anmeldung für 1 freigegebene(s) Postfach/Postfächer blockiert"},
      {"banned-pw",
       {"GET /v1.0/groupSettings", "POST /v1.0/groupSettings"},
       {{"/templateId", R"("5cf42378-d67d-4f36-ba46-e8b86229381d")"},
        {"/values/0", R"({"name": "EnableBannedPasswordCheck", "value": "True"})"},
        {"/values/2", R"({"name": "LockoutThreshold", "value": "10"})"},
        {"/values/3", R"({"name": "LockoutDurationInSeconds", "value": "60"})"},
        {"/values/4", R"({"name": "EnableBannedPasswordCheckOnPremises", "value": "False"})"},
        {"/values/5", R"({"name": "BannedPasswordCheckOnPremisesMode", "value": "Audit"})"}},
       "Liste gesperrter Kennwörter aktiv (18 Begriffe: test, passwort, kennwort, password …)"},

      {"exo-fwd",
       {"EXO Set-HostedOutboundSpamFilterPolicy"},
       {{"/CmdletInput/Parameters", R"({"Identity": "Default", "AutoForwardingMode": "Off"})"}},
       "Externe automatische Weiterleitung blockiert"},
      {"exo-dkim",
       {"EXO Get-DkimSigningConfig", "EXO Set-DkimSigningConfig"},
       {{"/CmdletInput/Parameters", R"({"Identity": "a.de", "Enabled": true})"}},
       "DKIM für alle Domänen aktiviert"},
      {"exo-preset",
       {"EXO Enable-EOPProtectionPolicyRule", "EXO Enable-ATPProtectionPolicyRule"},
       {{"/CmdletInput/Parameters", R"({"Identity": "Standard Preset Security Policy"})"}},
       "Voreingestellter Standardschutz aktiviert"},
      {"exo-attfilter",
       {"EXO Set-MalwareFilterPolicy"},
       {{"/CmdletInput/Parameters", R"({"Identity": "Default", "EnableFileFilter": true})"}},
       "Anlagenfilter aktiviert"},
      {"exo-smtpauth",
       {"EXO Set-TransportConfig"},
       {{"/CmdletInput/Parameters", R"({"SmtpClientAuthenticationDisabled": true})"}},
       "SMTP AUTH organisationsweit deaktiviert"},
      {"exo-mbxaudit",
       {"EXO Set-OrganizationConfig"},
       {{"/CmdletInput/Parameters", R"({"AuditDisabled": false})"}},
       "Postfachüberwachung aktiviert"},
      {"exo-ual",
       {"EXO Set-AdminAuditLogConfig"},
       {{"/CmdletInput/Parameters", R"({"UnifiedAuditLogIngestionEnabled": true})"}},
       "Einheitliches Überwachungsprotokoll aktiviert"},
      {"exo-archive",
       {"EXO Set-OrganizationConfig", "EXO Enable-Mailbox"},
       {{"/CmdletInput/Parameters", R"({"AutoExpandingArchive": true})"}},
       "Automatisch erweiterbares Archiv aktiviert, Archiv für 1 Postfächer"},
      {"exo-retention",
       {"EXO New-RetentionCompliancePolicy", "EXO New-RetentionComplianceRule"},
       {{"/CmdletInput/Parameters",
         R"({"Name": "Pelkar – GoBD 10 Jahre", "ExchangeLocation": "All",
             "SharePointLocation": "All", "OneDriveLocation": "All", "Enabled": true})"}},
       "Aufbewahrungsrichtlinie angelegt"},
      {"exo-extsender",
       {"EXO Set-ExternalInOutlook"},
       {{"/CmdletInput/Parameters", R"({"Enabled": true})"}},
       "Externe Absender werden in Outlook gekennzeichnet"},
      {"exo-directsend",
       {"EXO Set-OrganizationConfig"},
       {{"/CmdletInput/Parameters", R"({"RejectDirectSend": true})"}},
       "Direct Send wird abgewiesen"},
      {"exo-outbound",
       {"EXO Set-HostedOutboundSpamFilterPolicy"},
       {{"/CmdletInput/Parameters",
         R"({"Identity": "Default", "RecipientLimitExternalPerHour": 500,
             "RecipientLimitInternalPerHour": 1000, "RecipientLimitPerDay": 1000,
             "ActionWhenThresholdReached": "BlockUser", "NotifyOutboundSpam": true,
             "NotifyOutboundSpamRecipients": ["support@msp.de"]})"}},
       "Grenzen für ausgehende E-Mails gesetzt, Benachrichtigung an support@msp.de"},
      {"exo-connfilter",
       {"EXO Get-HostedConnectionFilterPolicy", "EXO Set-HostedConnectionFilterPolicy"},
       {{"/CmdletInput/Parameters",
         R"({"Identity": "Default", "EnableSafeList": false, "IPAllowList": []})"}},
       "Sichere Liste deaktiviert, IP-Zulassungsliste geleert – entfernte IP-Ausnahmen (bei "
       "Bedarf als Partner-Connector neu anlegen): 203.0.113.10, 198.51.100.0/24"},
      {"exo-report",
       {"EXO Set-ReportSubmissionPolicy"},
       {{"/CmdletInput/Parameters",
         R"({"Identity": "DefaultReportSubmissionPolicy", "EnableReportToMicrosoft": true})"}},
       "Meldungen gehen an Microsoft"},
      {"exo-owa",
       {"EXO Set-OwaMailboxPolicy"},
       {{"/CmdletInput/Parameters",
         R"({"Identity": "OwaMailboxPolicy-Default", "AdditionalStorageProvidersAvailable": false})"}},
       "Fremde Speicheranbieter in Outlook im Web deaktiviert"},
      {"spo-sharing",
       {kSpo},
       {{"", R"({"sharingCapability": "existingExternalUserSharingOnly"})"}},
       "Externe Freigabe auf vorhandene Gäste beschränkt"},
      {"spo-legacy",
       {kSpo},
       {{"", R"({"isLegacyAuthProtocolsEnabled": false})"}},
       "Veraltete Authentifizierung für SharePoint deaktiviert"},
      {"spo-guests",
       {kSpo},
       {{"", R"({"isResharingByExternalUsersEnabled": false,
                 "isRequireAcceptingUserToMatchInvitedUserEnabled": true})"}},
       "Gäste können nicht weiterteilen; Konto muss der Einladung entsprechen"},
      {"spo-idle",
       {kSpo},
       {{"", R"({"idleSessionSignOut": {"isEnabled": true, "warnAfterInSeconds": 9900,
                                         "signOutAfterInSeconds": 10800}})"}},
       "Abmeldung nach 3 Stunden Inaktivität (nicht verwaltete Geräte)"},
  };
}

// Goes by the verb of the cmdlet for Exchange, since these calls carry their meaning in the name
// and not in the HTTP method.
bool isRead(const std::string& what) {
  return what.starts_with("GET ") || what.starts_with("EXO Get-");
}

// Ties three lists together: the rows above, the action table and the catalogue's automatic
// variants. Adding an action without a row, or an automatic variant without an action, fails here
// before any request is looked at.
TEST_F(ActBodies, EveryActionSendsItsRequests) {
  // The banned-pw row depends on this name: "test" comes first, followed by the 17 fixed words,
  // which gives the 18 in its text.
  facts.OrgName = "Test";
  const std::vector<BodyCase> cases = bodyCases();
  std::set<std::string> covered;
  for (const BodyCase& c : cases) covered.insert(c.id);
  std::set<std::string> table;
  for (const auto& [id, fn] : activationTable()) table.insert(id);
  // The fixed number catches an entry that vanishes from the table and from the rows together,
  // which the comparison of the two sets would not notice. It has to be raised when an action is
  // added.
  EXPECT_EQ(table.size(), 82u);
  EXPECT_EQ(covered, table);
  // Every automatic variant has its action, except the one the routes handle themselves.
  std::set<std::string> automatic;
  for (const BaselineReq& r : baselineCatalog()) {
    for (const BaselineVariant& v : r.Variants) {
      if (v.Auto && v.ID != "breakglass") automatic.insert(v.ID);
    }
  }
  EXPECT_EQ(automatic, table);

  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.id);
    // Clearing drops the requests of the previous row; without it the call list would contain
    // those too. The rules go with them, hence script() right after.
    transport->clear();
    script();
    const ActResult r = act(c.id);
    // gtest evaluates the streamed part just when the check fails, that is, when there is an error
    // to dereference.
    EXPECT_FALSE(r.error) << *r.error;
    // laps-win is created in the settings catalogue and has a text of its own, which does not
    // mention the assignment although the assign call is expected as well.
    if (c.text.empty()) {
      const std::string name = blPolicyName(*blReqOfVariant(c.id), *baselineByVariant().at(c.id));
      EXPECT_EQ(r.text, c.id == "laps-win"
                            ? "Einstellungskatalog-Richtlinie „" + name + "“ angelegt"
                            : "Intune-Richtlinie „" + name + "“ angelegt und zugewiesen");
    } else {
      EXPECT_EQ(r.text, c.text);
    }
    // Held in a local because write points into it; a temporary would be gone before the probes
    // are compared.
    const std::vector<Call> got = calls();
    EXPECT_EQ(callNames(), c.calls);
    // Finds the first request that changes something. For laps-entra that is the PUT after the
    // GET, for exo-dkim the Set after the Get.
    const Call* write = nullptr;
    for (const Call& k : got) {
      if (!isRead(k.what)) {
        write = &k;
        break;
      }
    }
    // Stops the test, because the lines below dereference the pointer.
    ASSERT_NE(write, nullptr);
    for (const auto& [ptr, value] : c.probes) {
      const Json::json_pointer p(ptr);
      // Looks before reaching in, since at() throws on a missing path and the message with the
      // actual body would be lost.
      ASSERT_TRUE(write->body.contains(p)) << ptr << " in " << write->body.dump();
      EXPECT_EQ(write->body.at(p), Json::parse(value)) << ptr;
    }
    // Every created object carries its name and the baseline's description.
    if (write->what.starts_with("POST /v1.0/deviceManagement") ||
        write->what.starts_with("POST /beta/deviceManagement") ||
        write->what.starts_with("POST /v1.0/deviceAppManagement")) {
      const BaselineReq& req = *blReqOfVariant(c.id);
      // Bodies name the policy in either "name" or "displayName"; whichever is present has to
      // equal blPolicyName().
      const Json& name =
          write->body.contains("name") ? write->body["name"] : write->body["displayName"];
      EXPECT_EQ(name, blPolicyName(req, *baselineByVariant().at(c.id)));
      EXPECT_EQ(write->body["description"],
                "Angelegt von Pelkar (Sicherheits-Baseline): " + req.Desc);
    }
  }
}

// Runs each created-and-assigned policy twice, for all devices and for one group, and checks what
// the rows leave open: the API version, the action on non-compliance and the exact assignment.
TEST_F(ActBodies, IntunePoliciesVersionsBlockNowAndTargets) {
  const std::set<std::string> beta = {"cg-win",  "ntlm-win", "netprot-win", "edr-win",
                                      "upd-mac", "upd-ios",  "laps-win"};
  // enc-and belongs here although its id does not start with "comp": it is created in the
  // collection of compliance policies.
  const std::set<std::string> compliance = {"comp-win", "comp-mac", "comp-ios", "comp-and",
                                            "enc-and"};
  int seen = 0;
  for (const BodyCase& c : bodyCases()) {
    // Keeps the rows with one creation and one assignment. The two app protection rows also end in
    // "/assign" but have three calls and are left out.
    if (c.calls.size() != 2 || !c.calls[1].ends_with("/assign")) continue;
    ++seen;
    for (const std::string group : {"", "grp-1"}) {
      SCOPED_TRACE(c.id + " " + group);
      transport->clear();
      script();
      ASSERT_TRUE(act(c.id, "report", group).ok());
      const std::vector<Call> got = calls();
      ASSERT_EQ(got.size(), 2u);
      // Comparing the two truth values checks both directions: a policy in the set must use beta,
      // and one outside it must not.
      EXPECT_EQ(got[0].what.starts_with("POST /beta/"), beta.contains(c.id));
      if (c.id != "laps-win") {
        // Just compliance policies carry this field, and for them it must equal blockNow().
        // laps-win is exempt from the check.
        EXPECT_EQ(got[0].body.contains("scheduledActionsForRule"), compliance.contains(c.id));
        if (compliance.contains(c.id)) {
          EXPECT_EQ(got[0].body["scheduledActionsForRule"], blockNow());
        }
      }
      // An empty group means all devices; otherwise the group's id goes into the target. The body
      // is compared whole, so there is exactly one assignment.
      const Json want =
          group.empty()
              ? Json{{"@odata.type", "#microsoft.graph.allDevicesAssignmentTarget"}}
              : Json{{"@odata.type", "#microsoft.graph.groupAssignmentTarget"}, {"groupId", group}};
      EXPECT_EQ(got[1].body, Json({{"assignments", Json::array({Json{{"target", want}}})}}));
    }
  }
  // 27 rows from intune() plus laps-win. The number keeps the filter above from quietly skipping
  // rows and leaving the test with little to check.
  EXPECT_EQ(seen, 28);
}

// Goes through the twelve conditional access actions in three settings and checks state,
// exclusions and users. These properties depend on mode and group, which the rows do not vary.
TEST_F(ActBodies, ConditionalAccessStateGroupAndUsers) {
  const std::set<std::string> admins = {"ca-admin-mfa", "ca-admin-session", "ca-admin-phish"};
  struct ModeCase {
    std::string mode, group;
  };
  int seen = 0;
  // The empty mode stands for the variant's own default. No group is given in the second setting,
  // so that the missing exclusion is covered too.
  for (const ModeCase& m : {ModeCase{"report", "bg 1"}, ModeCase{"on", ""}, ModeCase{"", "bg 1"}}) {
    for (const auto& [id, fn] : activationTable()) {
      if (!id.starts_with("ca-")) continue;
      ++seen;
      SCOPED_TRACE(id + " mode " + m.mode);
      // script() is not needed here: a conditional access policy is a single request, and no
      // follow-up call depends on the id in the answer.
      transport->clear();
      const ActResult r = act(id, m.mode, m.group);
      // "on" enforces and "report" does not. With an empty mode a policy is enforced too, except
      // ca-device, which starts in report-only mode.
      const bool enforced = m.mode == "on" || (m.mode.empty() && id != "ca-device");
      EXPECT_EQ(r.text, std::string("Richtlinie für bedingten Zugriff angelegt (") +
                            (enforced ? "aktiv" : "Nur Bericht") + ")");
      const std::vector<Call> got = calls();
      ASSERT_EQ(got.size(), 1u);
      const Json& b = got[0].body;
      EXPECT_EQ(b["state"], enforced ? "enabled" : "enabledForReportingButNotEnforced");
      EXPECT_FALSE(b.contains("description"));
      const Json& users = b["conditions"]["users"];
      // Without a group the key must be absent altogether, not present with an empty id in it.
      if (m.group.empty()) {
        EXPECT_FALSE(users.contains("excludeGroups"));
      } else {
        EXPECT_EQ(users["excludeGroups"], Json::array({m.group}));
      }
      // The three administrator policies choose their users by role and have neither includeUsers
      // nor excludeRoles. The others take all users and leave out one role.
      if (admins.contains(id)) {
        EXPECT_EQ(users["includeRoles"], Json(adminRoleIDs()));
        EXPECT_FALSE(users.contains("includeUsers"));
        EXPECT_FALSE(users.contains("excludeRoles"));
      } else {
        EXPECT_EQ(users["includeUsers"], Json::array({"All"}));
        EXPECT_EQ(users["excludeRoles"], Json::array({"d29b2b05-8046-44ba-8758-1e26182fcf32"}));
      }
      // ca-admin-session consists of session controls alone, so it must not carry a grantControls
      // key.
      EXPECT_EQ(b.contains("grantControls"), id != "ca-admin-session");
      EXPECT_EQ(
          b["conditions"]["clientAppTypes"],
          id == "ca-legacy" ? Json::array({"exchangeActiveSync", "other"}) : Json::array({"all"}));
    }
  }
  // Twelve policies in three settings. If the "ca-" prefix changed, the loop would check nothing,
  // and this line would show it.
  EXPECT_EQ(seen, 36);
  EXPECT_EQ(adminRoleIDs().size(), 13u);
}

// Separates two kinds of failure. Once the policy exists, a failed follow-up still counts as
// success with a warning in the text, because the object is in the tenant. A refused change to a
// setting is an error.
TEST_F(ActBodies, FollowUpFailuresAndSettingFailures) {
  transport->clear();
  // The failures are added ahead of script(), whose general POST rule matches the same follow-up
  // URLs with a 201. The test relies on the 500 being the answer.
  transport->fail("/assign", 500);
  transport->fail("/targetApps", 500);
  transport->fail("/authorizationPolicy", 403);
  script();
  for (const char* id : {"enc-win", "laps-win"}) {
    const ActResult r = act(id);
    EXPECT_TRUE(r.ok()) << id;
    EXPECT_TRUE(r.text.starts_with("Angelegt, aber nicht zugewiesen: Microsoft 500")) << r.text;
  }
  // Both follow-up calls of the app policy would fail; the text reports the first one, the missing
  // apps.
  const ActResult mam = act("mam-ios", "report", "g");
  EXPECT_TRUE(mam.ok());
  EXPECT_TRUE(mam.text.starts_with("Angelegt, Apps nicht zugeordnet: Microsoft 500")) << mam.text;

  const ActResult guest = act("guest-invite");
  ASSERT_TRUE(guest.error);
  EXPECT_TRUE(guest.error->starts_with("Microsoft 403")) << *guest.error;
  // The text is filled in even when the request was refused. Callers must look at error to learn
  // whether the action worked, not at text.
  EXPECT_EQ(guest.text, "Gasteinladungen beschränkt");

  // A variant of the catalogue without an action.
  EXPECT_EQ(act("pim").error,
            "Für diese Einstellung ist keine automatische Aktivierung hinterlegt");
}

// Covers empty inputs: the loops have nothing to do, yet the actions answer with a count of 0 and
// without error texts in place of the result.
TEST_F(ActBodies, ExchangeFiltersAndDomainsWithoutMatches) {
  transport->clear();
  // The domain has no isVerified field at all, which must count as not verified: it gets no PATCH.
  transport->answer("/v1.0/domains", Json::parse(R"({"value": [{"id": "b.de"}]})"));
  // Reading the old allow list fails here. The action still yields its normal text, just without a
  // list of removed addresses and with an empty note for the history.
  transport->add(MsRule{.bodyHas = "Get-HostedConnectionFilterPolicy", .status = 500});
  transport->add(MsRule{
      .method = "POST", .urlHas = "graph.microsoft.com/", .status = 201, .body = R"({"id": "p"})"});
  // SetUp() has already filled both through script(), so they have to be emptied by hand.
  facts = {};
  mailboxes = {};
  EXPECT_EQ(act("pw-noexpire").text, "Kennwortablauf für 0 Domäne(n) deaktiviert");
  EXPECT_EQ(act("shared-signin").text,
            "Anmeldung für 0 freigegebene(s) Postfach/Postfächer blockiert");
  EXPECT_EQ(act("exo-archive").text,
            "Automatisch erweiterbares Archiv aktiviert, Archiv für 0 Postfächer");
  const ActResult out = act("exo-outbound");
  EXPECT_EQ(out.text, "Grenzen für ausgehende E-Mails gesetzt");
  const ActResult filter = act("exo-connfilter");
  EXPECT_EQ(filter.text, "Sichere Liste deaktiviert, IP-Zulassungsliste geleert");
  EXPECT_EQ(filter.histNote, "");
  EXPECT_EQ(count("PATCH /v1.0/domains/b.de"), 0u);
  const std::vector<Call> got = calls();
  for (const Call& c : got) {
    if (c.what == "EXO Set-HostedOutboundSpamFilterPolicy") {
      // Without a recipient the notification must be left out of the parameters, not merely sent
      // with an empty list.
      EXPECT_FALSE(c.body["CmdletInput"]["Parameters"].contains("NotifyOutboundSpam"));
    }
  }

  // With entries, the history keeps what the tenant lost.
  transport->clear();
  // Brings back the rule with the two addresses, so that the same action now has something to
  // report. The note begins with its own dash.
  script();
  EXPECT_EQ(act("exo-connfilter").histNote,
            " – entfernte IP-Ausnahmen: 203.0.113.10, 198.51.100.0/24");
}

// The result is the customer's words first, then 17 fixed ones, in lower case and without
// duplicates. "Blaue Welle Reisen GmbH" with its domain adds four words, so 17 + 4 = 21. "Sommer &
// Söhne" adds two, but "sommer" is also a fixed word and counts once: 17 + 1 = 18.
TEST(BannedWords, FromNameAndDomain) {
  struct Case {
    std::string name, domain;
    size_t n;
    std::vector<std::string> first;
  };
  const std::vector<std::string> fixed4 = {"passwort", "kennwort", "password", "sommer"};
  // The long name tests the upper limit in characters: the first word has 17 and is dropped, while
  // the second has 16 and stays, although its umlauts make it 31 bytes in UTF-8. "ÄRZTE" shows
  // that umlauts are lowered as well.
  const Case cases[] = {
      {"Blaue Welle Reisen GmbH",
       "blauewelle.onmicrosoft.com",
       21,
       {"blaue", "welle", "reisen", "blauewelle"}},
      {"Kanzlei am Markt", "kanzlei-markt.de", 18, {"markt", "passwort", "kennwort", "password"}},
      {"Sommer & Söhne", "", 18, {"sommer", "söhne", "passwort", "kennwort"}},
      {"", "", 17, fixed4},
      {"Abcdefghijklmnopq Äöüäöüäöüäöüäöüx",
       "",
       18,
       {"äöüäöüäöüäöüäöüx", "passwort", "kennwort", "password"}},
      {"ÄRZTE-Praxis, Dr.", "", 18, {"ärzte", "passwort", "kennwort", "password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actExtra f;
    f.OrgName = c.name;
    f.Domain = c.domain;
    const std::vector<std::string> w = bannedWords(f);
    EXPECT_EQ(w.size(), c.n);
    // Must hold before the next line takes begin() + 4.
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 4), c.first);
    EXPECT_EQ(std::set<std::string>(w.begin(), w.end()).size(), w.size());
  }
}

// The tenant's words stay in front in their own spelling, and new ones are added unless they are
// there in any case. The name and domain give 21 words, of which "blaue" and "geheim" are present
// already, so 3 + 19 = 22.
TEST_F(ActBodies, BannedPasswordsKeepTheTenantsWords) {
  transport->clear();
  // The first setting has another template and must be passed over. The stored list mixes a
  // newline, a comma and two tabs as separators; the expected words show that all of them split
  // and that empty pieces disappear. Inside the raw string, \n and \t are JSON escapes.
  transport->answer("/v1.0/groupSettings", Json::parse(R"({"value": [
    {"id": "other", "templateId": "x"},
    {"id": "gs 1", "templateId": "5cf42378-d67d-4f36-ba46-e8b86229381d",
     "values": [{"name": "BannedPasswordList", "value": "Firma\nGeheim,\t\tBlaue"}]}]})"));
  facts.OrgName = "Blaue Welle Reisen GmbH";
  facts.Domain = "blauewelle.onmicrosoft.com";
  const ActResult r = act("banned-pw");
  ASSERT_TRUE(r.ok()) << *r.error;
  EXPECT_EQ(r.text,
            "Liste gesperrter Kennwörter aktiv (22 Begriffe: Firma, Geheim, Blaue, welle …)");
  // The setting exists, so it must be changed in place; a second one for the same template would
  // be wrong.
  EXPECT_EQ(count("POST /v1.0/groupSettings"), 0u);
  const std::vector<Call> got = calls();
  ASSERT_EQ(got.back().what, "PATCH /v1.0/groupSettings/gs%201");
  const std::string list = got.back().body["values"][1]["value"];
  EXPECT_TRUE(list.starts_with("Firma\tGeheim\tBlaue\twelle\treisen\tblauewelle\tpasswort"))
      << list;
  // The lower-case form would appear after a tab if the comparison with "Geheim" were sensitive to
  // case.
  EXPECT_EQ(list.find("\tgeheim"), std::string::npos);
}

TEST_F(ActBodies, EnsureGroupMatchesTheExactNameOnly) {
  const std::string name(kBgGroupName);
  transport->clear();
  // The tenant's group differs from the wanted one just in case, so it must not be taken: the
  // conditional access exclusion would otherwise hang on a foreign group. The question mark keeps
  // the rule from matching the POST that follows.
  transport->answer(
      "/v1.0/groups?",
      Json{{"value", Json::array({Json{{"id", "g-lower"}, {"displayName", toLower(name)}}})}});
  transport->add(MsRule{.method = "POST",
                        .urlHas = "graph.microsoft.com/",
                        .status = 201,
                        .body = R"({"id": "g-new"})"});
  // The last argument is the membership rule. Left empty, it gives an ordinary security group, and
  // the exact body below shows that no dynamic fields are sent.
  const GroupRef g = ensureGroup(CancelCtx(), ms(*app), kBakeryTenant, name, "Beschreibung", "");
  EXPECT_EQ(g.id, "g-new");
  EXPECT_TRUE(g.created);
  std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].what, "GET /v1.0/groups?$select=id,displayName");
  EXPECT_EQ(got[1].body, Json({{"displayName", name},
                               {"description", "Beschreibung"},
                               {"mailEnabled", false},
                               {"mailNickname", "pelkar-notfallkonten-ausnahme-bedingter-zugriff"},
                               {"securityEnabled", true}}));

  transport->clear();
  transport->answer("/v1.0/groups?",
                    Json{{"value", Json::array({Json{{"id", "g-exact"}, {"displayName", name}}})}});
  // A group found by name is returned as it is. The description and the rule passed here differ
  // from what created it, yet the lookup stays the one request.
  const GroupRef same = ensureGroup(CancelCtx(), ms(*app), kBakeryTenant, name, "x", "rule");
  EXPECT_EQ(same.id, "g-exact");
  EXPECT_FALSE(same.created);
  EXPECT_EQ(calls().size(), 1u);

  transport->clear();
  transport->add(MsRule{.method = "POST",
                        .urlHas = "graph.microsoft.com/",
                        .status = 201,
                        .body = R"({"id": "g-dyn"})"});
  // No list is scripted, so the lookup finds nothing and the group is created. A rule that is not
  // empty makes it dynamic, with its processing switched on.
  ensureGroup(CancelCtx(), ms(*app), kBakeryTenant, "Alle", "d", "(user.accountEnabled -eq true)");
  const Json body = calls().back().body;
  EXPECT_EQ(body["groupTypes"], Json::array({"DynamicMembership"}));
  EXPECT_EQ(body["membershipRule"], "(user.accountEnabled -eq true)");
  EXPECT_EQ(body["membershipRuleProcessingState"], "On");
  // Runs of characters outside a-z and 0-9 become one hyphen, after lowering the case, and hyphens
  // at both ends go. "--Ä " disappears at the start, "__" turns into "-", and "--" falls off the
  // end.
  EXPECT_EQ(groupNickname("--Ä b__C9--"), "b-c9");
}

// The return value says whether a policy of that exact name exists, not whether it was changed.
// False tells the caller to create one. Requests are sent only if the state differs.
TEST_F(ActBodies, UpsertCASwitchesOnlyWhatDiffers) {
  // Two policies share the name. The first one counts: it is already in report-only mode, so the
  // first call sends nothing, and the last call patches x and leaves the disabled one alone.
  const Json list = Json::parse(R"([
    {"id": "x", "displayName": "Pelkar – A", "state": "enabledForReportingButNotEnforced"},
    {"id": "y/1", "displayName": "Pelkar – A", "state": "disabled"}])");
  transport->clear();
  EXPECT_TRUE(upsertCA(CancelCtx(), ms(*app), kBakeryTenant, "Pelkar – A", kCAReport, list));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(upsertCA(CancelCtx(), ms(*app), kBakeryTenant, "pelkar – a", kCAOn, list));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(upsertCA(CancelCtx(), ms(*app), kBakeryTenant, "Pelkar – A", kCAOn, list));
  const std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].what, "PATCH /v1.0/identity/conditionalAccess/policies/x");
  EXPECT_EQ(got[0].body, Json({{"state", "enabled"}}));
}

// Checks that the exact length holds for short and long requests and that two results differ. The
// allowed characters leave out I, O, l, o, 0 and 1, which are easily confused when a password is
// typed from a printout.
TEST(LongPassword, CutFromGenPasswordResults) {
  const std::string sets = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789!#%+?";
  const std::string a = genLongPassword(32), b = genLongPassword(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(sets), std::string::npos) << a;
  EXPECT_EQ(genLongPassword(5).size(), 5u);
}

// Both routes through the route table, with signed-in sessions, against the simulator.
class ActRoutes : public ActFixture {
 protected:
  void SetUp() override {
    ActFixture::SetUp();
    // The compliance subsystem is not part of this program; its evaluation has nothing to add.
    registerComplianceEvaluator(
        [](const Tx&, const Obj&) { return std::vector<ComplianceOutcome>{}; });
    // Taken after the base SetUp(), which builds the App and installs its transport; the requests
    // below go through these handlers.
    routes = app->routes();
    admin = session("u-admin", "admin", true);
  }

  // Writes a session into the store and returns its id for the cookie. With allOrgs false, the
  // user sees just the customers listed in orgs.
  std::string session(const std::string& user, const char* profile, bool allOrgs,
                      std::vector<std::string> orgs = {}) {
    return app->store().Write(
        [&](Tx& tx) { return testing::signIn(tx, user, profile, allOrgs, std::move(orgs)); });
  }

  // A JSON string is sent as its bare text and not dumped, which lets a test send a malformed
  // body: Json("{kaputt") arrives as {kaputt. An empty sid stands for the administrator.
  Answer post(const std::string& target, const Json& body, const std::string& sid = "") {
    return testing::callAs(routes, sid.empty() ? admin : sid, "POST", target,
                           body.is_string() ? body.get<std::string>() : body.dump());
  }
  static Json json(const Answer& a) { return Json::parse(a.body); }

  std::vector<Obj> credentials() {
    return read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* o : tx.Live("Credential")) out.push_back(*o);
      return out;
    });
  }
  // Reads the newest entry, which is at the back, and gives an empty text if there is none. The
  // copy into a std::string is needed because the object read here ends with the function.
  std::string lastHist(const std::string& id) {
    const Obj o = get(id);
    return o.History.empty() ? std::string() : std::string(o.History.back().What.view());
  }

  Handler routes;
  std::string admin;
};

// One request mixes five kinds of outcome. Problems with single variants do not fail the request:
// it answers 200, and each variant gets its row in the order asked for, including the unknown one.
TEST_F(ActRoutes, SelectedVariantsGiveOneRowEachInOrder) {
  const Answer a = post("/api/policies/activate",
                        {{"org", org},
                         {"variants", {"breakglass", "mam-ios", "nope", "pim", "ca-mfa"}},
                         {"mode", "report"}});
  ASSERT_EQ(a.code, 200) << a.body;
  const Json o = json(a);
  EXPECT_EQ(o["org"], "Bäckerei Test");
  const Json& rows = o["results"];
  ASSERT_EQ(rows.size(), 5u) << rows.dump();
  EXPECT_EQ(rows[0]["variant"], "breakglass");
  EXPECT_EQ(rows[0]["ok"], true);
  // The bakery has notfall1 already.
  EXPECT_TRUE(rows[0]["info"].get<std::string>().starts_with("Notfallkonten angelegt: notfall2@"))
      << rows[0];
  EXPECT_TRUE(rows[0]["info"].get<std::string>().ends_with(
      " (Kennwort im Tresor; FIDO2-Schlüssel bitte zusätzlich registrieren)"));
  // The whole row is compared: a variant refused before any tenant call has neither info nor
  // platform. The request named no group, which app protection needs.
  EXPECT_EQ(rows[1], Json({{"variant", "mam-ios"},
                           {"ok", false},
                           {"error", "Für App-Schutz bitte eine Gruppe wählen"}}));
  EXPECT_EQ(rows[2], Json({{"variant", "nope"}, {"ok", false}, {"error", "unbekannt"}}));
  // The reason comes from the catalogue: the note if there is one, otherwise the path to the
  // setting.
  const BaselineVariant& pim = *baselineByVariant().at("pim");
  EXPECT_EQ(rows[3]["error"],
            "Nicht automatisch aktivierbar – " + (pim.Note.empty() ? pim.Path : pim.Note));
  EXPECT_EQ(rows[4]["info"], "Richtlinie für bedingten Zugriff angelegt (Nur Bericht)");
  EXPECT_EQ(rows[4]["platform"], "Entra ID");
  EXPECT_FALSE(rows[4].contains("error"));
  // The history lists the two variants that succeeded; the three refused ones do not appear.
  EXPECT_EQ(lastHist(org),
            "Sicherheitsrichtlinien aktiviert (Nur Bericht): Zwei Notfallkonten (Break-Glass) "
            "(Entra ID); MFA für alle Benutzer (bedingter Zugriff) (Entra ID)");
  // A successful activation is followed by a sync, which leaves its time on the customer.
  EXPECT_NE(get(org).S("m365LastSync"), "");

  // The group, the account, its role and membership; the sealed password opens to 32
  // characters that stand nowhere else.
  EXPECT_EQ(count("POST /v1.0/groups"), 1u);
  EXPECT_EQ(count("POST /v1.0/users"), 1u);
  EXPECT_EQ(count("POST /v1.0/roleManagement/directory/roleAssignments"), 1u);
  const std::vector<Obj> creds = credentials();
  ASSERT_EQ(creds.size(), 1u);
  const Obj& c = creds[0];
  EXPECT_EQ(c.S("displayName"), "Notfallkonto 2 (Break-Glass)");
  EXPECT_EQ(c.S("kind"), "cred.breakglass");
  EXPECT_EQ(c.I("rotateMonths"), 12);
  EXPECT_TRUE(c.B("hasSecret"));
  EXPECT_EQ(c.R1("org"), org);
  EXPECT_TRUE(c.S("username").starts_with("notfall2@"));
  // Secrets are filed under "cred:" plus the credential's id, and the same id is needed to open
  // them. Opening here proves that the stored text belongs to this credential.
  const std::string sealed = read([&](const Tx& tx) { return tx.D().Secrets.at("cred:" + c.ID); });
  const std::string password = vaultOpen(vaultKey(*app), c.ID, sealed);
  EXPECT_EQ(password.size(), 32u);
  // The password must not leak into the answer, a customer's history or the credential's ordinary
  // fields; the vault is its one place.
  EXPECT_EQ(a.body.find(password), std::string::npos);
  read([&](const Tx& tx) {
    for (const Obj* x : tx.Live("Organisation")) {
      for (const auto& h : x->History) EXPECT_EQ(h.What.view().find(password), std::string::npos);
    }
    for (const auto& [k, v] : c.P) EXPECT_EQ(v.dump().find(password), std::string::npos) << k;
  });

  // A second run finds both accounts and creates nothing.
  transport->clear();
  const Json again =
      json(post("/api/policies/activate", {{"org", org}, {"variants", {"breakglass"}}}));
  EXPECT_TRUE(again["results"][0]["info"].get<std::string>().starts_with(
      "Notfallkonten vorhanden: notfall1@"))
      << again;
  EXPECT_EQ(count("POST /v1.0/users"), 0u);
  EXPECT_EQ(credentials().size(), 1u);
  // No mode was sent this time, and the history then says "aktiv". The route for everything
  // behaves differently: without a mode it reports "report".
  EXPECT_EQ(lastHist(org),
            "Sicherheitsrichtlinien aktiviert (aktiv): Zwei Notfallkonten "
            "(Break-Glass) (Entra ID)");
}

TEST_F(ActRoutes, LawFirmHasItsAccountsAlready) {
  const std::string law = addOrg("Kanzlei", kLawTenant);
  const Json o = json(post("/api/policies/activate", {{"org", law}, {"variants", {"breakglass"}}}));
  EXPECT_TRUE(
      o["results"][0]["info"].get<std::string>().starts_with("Notfallkonten vorhanden: notfall1@"))
      << o;
  EXPECT_EQ(count("POST /v1.0/users"), 0u);
  EXPECT_TRUE(credentials().empty());
}

// Sends the same bad requests to both routes. A customer outside the user's scope gets the same
// answer as an id that does not exist, so the reply does not reveal that the customer is there.
TEST_F(ActRoutes, ChecksComeBeforeAnyTenantCall) {
  const std::string other = addOrg("Fremd", kLawTenant);
  const std::string analyst = session("u-an", "analyst", true);
  const std::string scoped = session("u-adv", "advop", false, {other});
  for (const std::string route : {"/api/policies/activate", "/api/policies/activate-all"}) {
    SCOPED_TRACE(route);
    transport->clear();
    struct Case {
      Json body;
      std::string sid;
      int code;
      std::string error;
    };
    const Case cases[] = {
        {Json{{"org", org}}, analyst, 403, "Keine Berechtigung für diese Aktion"},
        {Json("{kaputt"), "", 400, "ungültige Anfrage"},
        {Json{{"org", org}, {"variants", "ca-mfa"}}, "", 400, "ungültige Anfrage"},
        {Json{{"org", org}, {"mode", "aus"}, {"variants", {"ca-mfa"}}}, "", 400,
         "ungültige Anfrage"},
        {Json{{"org", org}}, scoped, 400, "Kunde nicht mit Microsoft 365 verbunden"},
        {Json{{"org", "nope"}}, "", 400, "Kunde nicht mit Microsoft 365 verbunden"},
    };
    for (const Case& c : cases) {
      // Activating everything takes no list of variants, so the case with a wrongly typed list
      // does not apply to it. contains() gives false for the malformed body, which is a string and
      // not an object.
      if (route.ends_with("all") && c.body.contains("variants") && c.body["variants"].is_string()) {
        continue;
      }
      const Answer a = post(route, c.body, c.sid);
      EXPECT_EQ(a.code, c.code) << c.body.dump() << " " << a.body;
      EXPECT_EQ(json(a), Json({{"error", c.error}}));
    }
    // Nothing may have reached Graph or Exchange. calls() leaves out the identity platform, so
    // token requests are not covered by this check.
    EXPECT_TRUE(calls().empty());
  }
}

// With every Graph call refused, the request itself still answers 200 and the failures stand in
// the rows. Since nothing succeeded, there is neither a history entry nor a sync.
TEST_F(ActRoutes, RefusedCallsGiveRowsWithoutHistoryOrSync) {
  transport->fail("graph.microsoft.com/", 403);
  const size_t before = get(org).History.size();
  const Answer a =
      post("/api/policies/activate", {{"org", org}, {"variants", {"guest-invite", "ca-mfa"}}});
  ASSERT_EQ(a.code, 200) << a.body;
  const Json rows = json(a)["results"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["ok"], false);
  // A refused setting keeps its text beside the error, while the refused policy has an empty one.
  // A client must go by "ok".
  EXPECT_EQ(rows[0]["info"], "Gasteinladungen beschränkt");
  EXPECT_TRUE(rows[0]["error"].get<std::string>().starts_with("Microsoft 403")) << rows[0];
  EXPECT_EQ(rows[1]["ok"], false);
  EXPECT_EQ(rows[1]["info"], "");
  EXPECT_EQ(get(org).History.size(), before);
  EXPECT_EQ(get(org).S("m365LastSync"), "");
  // A null list of variants is accepted and gives null results, not an empty array and not an
  // error.
  EXPECT_EQ(json(post("/api/policies/activate", {{"org", org}, {"variants", nullptr}}))["results"],
            nullptr);
}

// Activates all that the sync finds open, in a fixed order, then repeats the run in enforcing mode
// to see that existing groups and policies are reused.
TEST_F(ActRoutes, ActivateAllRunsInRankOrderAndSwitchesItsPolicies) {
  // Gives the route a current state to judge what is still open; it also brings in the devices
  // changed next.
  SyncOrg(*app, CancelCtx(), org);
  // One device that lags behind is asked to sync.
  app->store().Write([&](Tx& tx) {
    for (const Obj* d : tx.Live("WindowsComputer")) {
      if (!d->S("intuneId").empty()) {
        // Makes one managed device fall short so that a "device-sync" row appears. The loop ends
        // right after the change and does not go on over the list it has just modified.
        tx.Mut(d)->P["encrypted"] = false;
        break;
      }
    }
  });
  const Answer a = post("/api/policies/activate-all", {{"org", org}});
  ASSERT_EQ(a.code, 200) << a.body;
  const Json o = json(a);
  EXPECT_EQ(o["mode"], "report");
  EXPECT_TRUE(o["skipped"].is_number_integer());
  // The report after the closing sync.
  EXPECT_TRUE(o["readiness"].is_object() && o["readiness"].contains("percent")) << o["readiness"];
  const Json& rows = o["results"];
  ASSERT_GT(rows.size(), 3u);
  // The groups come first, before the policies that exclude them or are assigned to them and need
  // their ids.
  EXPECT_EQ(rows[0]["variant"], "group-bg");
  EXPECT_EQ(rows[0]["info"], "Gruppe angelegt");
  EXPECT_EQ(rows[1]["variant"], "group-app");
  EXPECT_EQ(rows[1]["info"], "Dynamische Gruppe angelegt");
  int last = 0;
  bool deviceSync = false;
  for (const Json& r : rows) {
    // Emergency accounts are not created on this route, whatever the sync says about them.
    EXPECT_NE(r["variant"], "breakglass");
    // Exactly one of the two keys is present in each row, unlike the route for selected variants,
    // where a refused setting can carry both.
    EXPECT_NE(r.contains("info"), r.contains("error")) << r;
    const std::string id = r["variant"];
    if (id == "device-sync") {
      deviceSync = true;
      // The request to the device may succeed or fail in the simulator; both texts contain the
      // same phrase.
      EXPECT_TRUE(std::string(r.value("info", r.value("error", "")))
                      .find(" Geräten zum Abgleich aufgefordert – ") != std::string::npos);
      continue;
    }
    const auto v = baselineByVariant().find(id);
    // Skips rows that are not variants of the catalogue, such as the two groups.
    if (v == baselineByVariant().end()) continue;
    const BaselineVariant& bv = *v->second;
    // The order of the tests matters: conditional access also belongs to "Entra ID" and would get
    // rank 1 if the platform were looked at first. The result is Entra settings, device policies,
    // variants with a group, Exchange and SharePoint, and conditional access last.
    const int rank = bv.CA                       ? 5
                     : bv.Group                  ? 3
                     : bv.Platform == "Entra ID" ? 1
                     : (bv.Platform == "Exchange Online" || bv.Platform == "SharePoint/OneDrive")
                         ? 4
                         : 2;
    EXPECT_GE(rank, last) << id;
    last = rank;
  }
  // Rank 5 must really have been reached; otherwise the loop would also pass if no conditional
  // access policy had been activated.
  EXPECT_EQ(last, 5);
  EXPECT_TRUE(deviceSync);
  EXPECT_TRUE(lastHist(org).starts_with(
      "Sicherheits-Baseline vollständig aktiviert (bedingter Zugriff: Nur Bericht) – "))
      << lastHist(org);

  // Run again enforcing: the program's report-only policies that the sync still finds open
  // are switched, groups reused. Those it judged in place are skipped now.
  std::set<std::string> created;
  // Remembers the policies this run created in report-only mode, as the second run is to switch
  // these and not create them again.
  for (const Json& r : rows) {
    if (r.value("info", "") == "Richtlinie für bedingten Zugriff angelegt (Nur Bericht)")
      created.insert(r["variant"].get<std::string>());
  }
  ASSERT_FALSE(created.empty());
  const Json on = json(post("/api/policies/activate-all", {{"org", org}, {"mode", "on"}}));
  EXPECT_EQ(on["mode"], "on");
  EXPECT_EQ(on["results"][0]["info"], "Gruppe vorhanden");
  int switched = 0;
  for (const Json& r : on["results"]) {
    // Compares just the policies created before. Some of them may be missing from this run because
    // the closing sync already counted them as in place.
    if (!created.contains(r["variant"].get<std::string>())) continue;
    EXPECT_EQ(r.value("info", ""), "Vorhandene Richtlinie: aktiv geschaltet") << r;
    ++switched;
  }
  // Without this the loop would also pass if the second run had skipped all of them.
  EXPECT_GT(switched, 0);
}

// With no waiting time the route answers 202 and a job id, and the result is fetched later. It has
// the same shape as the direct answer.
TEST_F(ActRoutes, ActivateAllAsAJob) {
  app->config.longRequestWait = std::chrono::milliseconds(0);
  const Answer started = post("/api/policies/activate-all", {{"org", org}, {"mode", "report"}});
  ASSERT_EQ(started.code, 202) << started.body;
  const std::string id = json(started)["job"];
  Answer done;
  // Asks again until the job no longer answers 202. The last answer stays in done, so the checks
  // after the loop see the finished result. The same session is sent each time.
  testing::eventually([&] {
    Request q = makeRequest("GET", "/api/jobs/" + id,
                            {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + admin}});
    done = record([&](ResponseWriter& w) { routes(w, q); });
    return done.code != 202;
  });
  ASSERT_EQ(done.code, 200) << done.body;
  const Json o = json(done);
  EXPECT_EQ(o["org"], "Bäckerei Test");
  EXPECT_EQ(o["mode"], "report");
  EXPECT_EQ(o["results"][0]["variant"], "group-bg");
  EXPECT_TRUE(o.contains("skipped"));
}

TEST_F(ActRoutes, BannedPasswordsCreateOrExtendTheSetting) {
  // The bakery has no password rules yet: one creation.
  Json o = json(post("/api/policies/activate", {{"org", org}, {"variants", {"banned-pw"}}}));
  EXPECT_EQ(o["results"][0]["ok"], true) << o;
  EXPECT_EQ(count("POST /v1.0/groupSettings"), 1u);

  // The law firm's own five words stay in front.
  const std::string law = addOrg("Kanzlei am Markt", kLawTenant);
  // Drops the creation made for the bakery, so the counts and patches below are the law firm's
  // alone.
  transport->clear();
  o = json(post("/api/policies/activate", {{"org", law}, {"variants", {"banned-pw"}}}));
  EXPECT_EQ(o["results"][0]["ok"], true) << o;
  EXPECT_EQ(count("POST /v1.0/groupSettings"), 0u);
  std::vector<Call> patches;
  for (const Call& c : calls()) {
    if (c.what.starts_with("PATCH /v1.0/groupSettings/")) patches.push_back(c);
  }
  ASSERT_EQ(patches.size(), 1u);
  // Tab is the separator in the stored list. The first five words are the tenant's own, so index 5
  // is the first addition: "markt" from the name, as "kanzlei" and "passwort" were there already.
  const std::vector<std::string> words =
      split(patches[0].body["values"][1]["value"].get<std::string>(), "\t");
  ASSERT_GT(words.size(), 5u);
  EXPECT_EQ(words[0], "kanzlei");
  EXPECT_EQ(words[2], "passwort");
  EXPECT_EQ(words[5], "markt");
  EXPECT_EQ(std::count(words.begin(), words.end(), "sommer"), 1);
  // The number in the text is that of the whole list, own words included, and not just of the
  // additions.
  EXPECT_TRUE(o["results"][0]["info"].get<std::string>().starts_with(
      fmt::format("Liste gesperrter Kennwörter aktiv ({} Begriffe: kanzlei, ", words.size())));
}

// A vault key that cannot be loaded.
class ActNoVault : public ActRoutes {
 protected:
  // Runs before the App exists, so the directory is created here. The temporary stream is closed
  // at the end of its statement, which puts the content on disk before the App can read it.
  void prepareDir() override {
    ::mkdir(dir.dataDir().c_str(), 0700);
    std::ofstream(dir.dataDir() + "/.vault-key") << "kein Schlüssel";
  }
};

// The key is needed before anything is created in the tenant: an account whose password could not
// be sealed would be one nobody can sign in to. So the action stops with no user, no credential
// and, as nothing succeeded, no sync.
TEST_F(ActNoVault, NoAccountWithoutASealedPassword) {
  const Json o = json(post("/api/policies/activate", {{"org", org}, {"variants", {"breakglass"}}}));
  EXPECT_EQ(o["results"][0]["error"], "Tresor-Schlüssel fehlt") << o;
  EXPECT_EQ(count("POST /v1.0/users"), 0u);
  EXPECT_TRUE(credentials().empty());
  EXPECT_EQ(get(org).S("m365LastSync"), "");
}

}  // namespace
}  // namespace pelkar
