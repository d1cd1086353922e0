// The Intune device policies of the baseline: one settings object per variant, created and
// assigned through createAndAssign; the Windows LAPS policy of the settings catalogue.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/activate/activate.h"
#include "m365/baseline/baseline.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// Creates device-management policies from a table that gives, for each one, its API version,
// collection, type and settings. addIntuneActions completes each settings object with its type
// name, adds the blocking action for compliance policies, and registers a function that passes the
// result to createAndAssign. A row with two ids is registered under both. The Windows LAPS policy
// belongs to the settings catalogue, whose objects have another shape, so lapsWin builds, creates
// and assigns it itself.
struct IntuneRow {
  std::string_view ids;  // one id, or two that share the row, separated by a blank
  // Chosen for each row, since some of the types or properties used here are taken from the beta
  // API and the others from v1.0.
  std::string_view version;
  std::string_view collection;
  // The bare type name; the "#microsoft.graph." prefix is added on registration and must not be
  // repeated here.
  std::string_view type;
  // Holds neither the type nor the scheduled actions. If either key stood here, the value set on
  // registration would replace it.
  std::string_view props;  // the settings as one JSON object
};

constexpr std::string_view kConfig = "deviceConfigurations";
// More than a path segment: addIntuneActions compares a row's collection with this value to decide
// whether it needs scheduled actions.
constexpr std::string_view kCompliance = "deviceCompliancePolicies";

// Several rows share a collection and a type, such as enc-win, fw-win and asr-win, yet each is
// handed over as a settings object of its own, so one can be activated without the others. In
// enc-win, BitLocker waits until the recovery information is stored; without that setting a drive
// could be encrypted before its key is kept. The lsa-win row needs the js delimiter because its
// display name contains a closing bracket followed by a quotation mark, which would end a plain
// raw string. In upd-ios the offset is a fixed 60 minutes and doesn't follow daylight saving time.
constexpr IntuneRow kIntuneRows[] = {
    // Windows
    {"enc-win", "/v1.0", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "bitLockerEncryptDevice": true,
      "bitLockerRecoveryPasswordRotation": "enabledForAzureAd",
      "bitLockerSystemDrivePolicy": {
        "encryptionMethod": "xtsAes256", "startupAuthenticationRequired": true,
        "startupAuthenticationTpmUsage": "allowed",
        "recoveryOptions": {
          "blockDataRecoveryAgent": true, "recoveryPasswordUsage": "allowed",
          "recoveryKeyUsage": "allowed", "hideRecoveryOptions": true,
          "enableRecoveryInformationSaveToStore": true,
          "recoveryInformationToStore": "passwordAndKey",
          "enableBitLockerAfterRecoveryInformationToStore": true}},
      "bitLockerFixedDrivePolicy": {"encryptionMethod": "xtsAes256"}})"},
    {"comp-win", "/v1.0", kCompliance, "windows10CompliancePolicy", R"({
      "bitLockerEnabled": true, "secureBootEnabled": true, "codeIntegrityEnabled": true,
      "activeFirewallRequired": true, "defenderEnabled": true, "rtpEnabled": true,
      "antivirusRequired": true, "antiSpywareRequired": true,
      "osMinimumVersion": "10.0.19045"})"},
    {"lock-win", "/v1.0", kConfig, "windows10GeneralConfiguration", R"({
      "passwordRequired": true, "passwordRequiredType": "alphanumeric",
      "passwordMinimumLength": 12, "passwordMinutesOfInactivityBeforeScreenTimeout": 15})"},
    {"av-win", "/v1.0", kConfig, "windows10GeneralConfiguration", R"({
      "defenderRequireRealTimeMonitoring": true, "defenderRequireBehaviorMonitoring": true,
      "defenderRequireNetworkInspectionSystem": true, "defenderScanDownloads": true,
      "defenderScanScriptsLoadedInInternetExplorer": true,
      "defenderRequireCloudProtection": true, "defenderScanArchiveFiles": true,
      "defenderScanRemovableDrivesDuringFullScan": true, "defenderCloudBlockLevel": "high",
      "defenderPotentiallyUnwantedAppAction": "block",
      "defenderSignatureUpdateIntervalInHours": 4, "defenderScanType": "quick",
      "defenderDaysBeforeDeletingQuarantinedMalware": 30})"},
    {"fw-win", "/v1.0", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "firewallProfileDomain": {"firewallEnabled": "allowed", "inboundConnectionsBlocked": true},
      "firewallProfilePrivate": {"firewallEnabled": "allowed", "inboundConnectionsBlocked": true},
      "firewallProfilePublic": {"firewallEnabled": "allowed", "inboundConnectionsBlocked": true}})"},
    {"upd-win", "/v1.0", kConfig, "windowsUpdateForBusinessConfiguration", R"({
      "automaticUpdateMode": "autoInstallAtMaintenanceTime",
      "microsoftUpdateServiceAllowed": true, "driversExcluded": false,
      "qualityUpdatesDeferralPeriodInDays": 3, "featureUpdatesDeferralPeriodInDays": 30,
      "deadlineForQualityUpdatesInDays": 2, "deadlineForFeatureUpdatesInDays": 7,
      "deadlineGracePeriodInDays": 2, "businessReadyUpdatesOnly": "all",
      "prereleaseFeatures": "notAllowed", "userPauseAccess": "disabled",
      "installationSchedule": {
        "@odata.type": "#microsoft.graph.windowsUpdateActiveHoursInstall",
        "activeHoursStart": "08:00:00.0000000", "activeHoursEnd": "18:00:00.0000000"}})"},
    {"rem-win", "/v1.0", kConfig, "windows10GeneralConfiguration",
     R"({"storageBlockRemovableStorage": true})"},
    {"asr-win", "/v1.0", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "defenderOfficeAppsOtherProcessInjectionType": "block",
      "defenderOfficeAppsExecutableContentCreationOrLaunchType": "block",
      "defenderOfficeAppsLaunchChildProcessType": "block",
      "defenderOfficeMacroCodeAllowWin32ImportsType": "block",
      "defenderScriptObfuscatedMacroCodeType": "block",
      "defenderScriptDownloadedPayloadExecutionType": "block",
      "defenderEmailContentExecutionType": "block",
      "defenderUntrustedUSBProcessType": "block",
      "defenderPreventCredentialStealingType": "enable",
      "defenderAdobeReaderLaunchChildProcess": "enable"})"},
    {"ss-win", "/v1.0", kConfig, "windows10GeneralConfiguration", R"({
      "smartScreenBlockPromptOverride": true, "smartScreenBlockPromptOverrideForFiles": true})"},
    {"cg-win", "/beta", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "deviceGuardEnableVirtualizationBasedSecurity": true,
      "deviceGuardSecureBootWithDMA": "withDMA", "deviceGuardLaunchSystemGuard": "enabled",
      "deviceGuardLocalSystemAuthorityCredentialGuardSettings": "enableWithUEFILock"})"},
    {"lsa-win", "/v1.0", kConfig, "windows10CustomConfiguration", R"js({
      "omaSettings": [{
        "@odata.type": "#microsoft.graph.omaSettingInteger",
        "displayName": "LSA-Schutz (RunAsPPL)", "description": "1 = aktiviert mit UEFI-Sperre",
        "omaUri": "./Device/Vendor/MSFT/Policy/Config/LocalSecurityAuthority/ConfigureLsaProtectedProcess",
        "value": 1}]})js"},
    {"ntlm-win", "/beta", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "lanManagerAuthenticationLevel": "lmNtlmV2AndNotLmOrNtm",
      "localSecurityOptionsMinimumSessionSecurityForNtlmSspBasedClients": "ntlmV2And128BitEncryption",
      "localSecurityOptionsMinimumSessionSecurityForNtlmSspBasedServers": "ntlmV2And128BitEncryption",
      "localSecurityOptionsClientDigitallySignCommunicationsAlways": true,
      "localSecurityOptionsDoNotStoreLANManagerHashValueOnNextPasswordChange": true,
      "localSecurityOptionsDoNotAllowAnonymousEnumerationOfSAMAccounts": true,
      "localSecurityOptionsRestrictAnonymousAccessToNamedPipesAndShares": true})"},
    {"netprot-win", "/beta", kConfig, "windows10EndpointProtectionConfiguration", R"({
      "defenderNetworkProtectionType": "enable", "defenderGuardMyFoldersType": "auditMode"})"},
    {"edr-win", "/beta", kConfig, "windowsDefenderAdvancedThreatProtectionConfiguration", R"({
      "advancedThreatProtectionAutoPopulateOnboardingBlob": true, "allowSampleSharing": true,
      "enableExpeditedTelemetryReporting": true})"},
    // macOS
    {"enc-mac", "/v1.0", kConfig, "macOSEndpointProtectionConfiguration", R"({
      "fileVaultEnabled": true, "fileVaultSelectedRecoveryKeyTypes": "personalRecoveryKey",
      "fileVaultPersonalRecoveryKeyHelpMessage": "Der Wiederherstellungsschlüssel liegt bei Ihrer IT (Intune).",
      "fileVaultAllowDeferralUntilSignOut": true, "fileVaultNumberOfTimesUserCanIgnore": 0})"},
    {"comp-mac", "/v1.0", kCompliance, "macOSCompliancePolicy", R"({
      "passwordRequired": true, "passwordMinimumLength": 12, "storageRequireEncryption": true,
      "firewallEnabled": true, "gatekeeperAllowedAppSource": "macAppStoreAndIdentifiedDevelopers",
      "systemIntegrityProtectionEnabled": true, "osMinimumVersion": "14.0"})"},
    {"lock-mac", "/v1.0", kConfig, "macOSGeneralDeviceConfiguration", R"({
      "passwordRequired": true, "passwordMinimumLength": 12,
      "passwordRequiredType": "alphanumeric",
      "passwordMinutesOfInactivityBeforeScreenTimeout": 15,
      "passwordMinutesOfInactivityBeforeLock": 15})"},
    {"fw-mac", "/v1.0", kConfig, "macOSEndpointProtectionConfiguration",
     R"({"firewallEnabled": true, "firewallEnableStealthMode": true})"},
    {"upd-mac", "/beta", kConfig, "macOSSoftwareUpdateConfiguration", R"({
      "criticalUpdateBehavior": "installASAP", "configDataUpdateBehavior": "installASAP",
      "firmwareUpdateBehavior": "installASAP", "allOtherUpdateBehavior": "installASAP",
      "updateScheduleType": "alwaysUpdate"})"},
    {"ss-mac", "/v1.0", kConfig, "macOSEndpointProtectionConfiguration", R"({
      "gatekeeperAllowedAppSource": "macAppStoreAndIdentifiedDevelopers",
      "gatekeeperBlockOverride": true})"},
    // iOS/iPadOS
    {"lock-ios enc-ios", "/v1.0", kConfig, "iosGeneralDeviceConfiguration", R"({
      "passcodeRequired": true, "passcodeMinimumLength": 6, "passcodeRequiredType": "numeric",
      "passcodeBlockSimple": true, "passcodeMinutesOfInactivityBeforeLock": 5,
      "passcodeMinutesOfInactivityBeforeScreenTimeout": 5})"},
    {"comp-ios", "/v1.0", kCompliance, "iosCompliancePolicy", R"({
      "passcodeRequired": true, "passcodeMinimumLength": 6, "passcodeBlockSimple": true,
      "securityBlockJailbrokenDevices": true, "osMinimumVersion": "17.0"})"},
    {"upd-ios", "/beta", kConfig, "iosUpdateConfiguration", R"({
      "activeHoursStart": "08:00:00.0000000", "activeHoursEnd": "18:00:00.0000000",
      "scheduledInstallDays": ["monday", "tuesday", "wednesday", "thursday", "friday",
                               "saturday", "sunday"],
      "utcTimeOffsetInMinutes": 60, "updateScheduleType": "updateOutsideOfActiveHours"})"},
    // Android (work profile)
    {"enc-and", "/v1.0", kCompliance, "androidWorkProfileCompliancePolicy", R"({
      "storageRequireEncryption": true, "passwordRequired": true, "passwordMinimumLength": 6,
      "passwordRequiredType": "numericComplex"})"},
    {"comp-and", "/v1.0", kCompliance, "androidWorkProfileCompliancePolicy", R"({
      "storageRequireEncryption": true, "passwordRequired": true, "passwordMinimumLength": 6,
      "passwordRequiredType": "numericComplex", "securityBlockJailbrokenDevices": true,
      "securityRequireVerifyApps": true,
      "securityRequireSafetyNetAttestationBasicIntegrity": true, "osMinimumVersion": "12.0"})"},
    {"lock-and", "/v1.0", kConfig, "androidWorkProfileGeneralDeviceConfiguration", R"({
      "passwordRequiredType": "numericComplex", "passwordMinimumLength": 6,
      "passwordMinutesOfInactivityBeforeScreenTimeout": 5,
      "workProfilePasswordRequiredType": "numericComplex",
      "workProfilePasswordMinimumLength": 6})"},
};

// A choice setting with a dependent one inside: the chosen option for the backup directory carries
// the password age, 30 days, as its child. The child belongs to that option, so choosing another
// means revisiting the children too. The option's value is the definition id with a suffix, and
// the two must stay in step.
constexpr std::string_view kLapsSetting = R"({
  "@odata.type": "#microsoft.graph.deviceManagementConfigurationSetting",
  "settingInstance": {
    "@odata.type": "#microsoft.graph.deviceManagementConfigurationChoiceSettingInstance",
    "settingDefinitionId": "device_vendor_msft_laps_policies_backupdirectory",
    "choiceSettingValue": {
      "value": "device_vendor_msft_laps_policies_backupdirectory_1",
      "children": [{
        "@odata.type": "#microsoft.graph.deviceManagementConfigurationSimpleSettingInstance",
        "settingDefinitionId": "device_vendor_msft_laps_policies_passwordagedays_aad",
        "simpleSettingValue": {
          "@odata.type": "#microsoft.graph.deviceManagementConfigurationIntegerSettingValue",
          "value": 30}}]}}})";

// Works in two requests: the first creates the policy, the second assigns it by the id from the
// first answer. If creation throws, the exception leaves the function and there is nothing to
// assign.
ActResult lapsWin(const ActCall& a) {
  // Catalogue policies take "name" and a list of settings, unlike the rows above, whose settings
  // are properties of the object itself. The list has a single entry here; a further setting would
  // be another element of the array.
  const Json policy{{"name", a.name},
                    {"description", a.desc},
                    {"platforms", "windows10"},
                    {"technologies", "mdm"},
                    {"settings", Json::array({Json::parse(kLapsSetting)})}};
  // Used for creating and, with the new id appended, for assigning, so both requests stay on the
  // same API version.
  const std::string coll = "/beta/deviceManagement/configurationPolicies";
  // The answer is kept because the id in it is the only link to the new policy.
  const Json made = a.graph("POST", coll, &policy);
  // The assign action expects a list even for one target, hence the array around the single
  // object.
  const Json assign{{"assignments", Json::array({Json{{"target", assignTarget(a.group)}}})}};
  // An unassigned policy reaches no device, so it must not read as done.
  try {
    a.graph("POST", coll + "/" + pathEscape(js(made, "id")) + "/assign", &assign);
  } catch (const std::exception& e) {
    // The policy remains in the tenant, and the text says so along with the reason, so that
    // someone can assign it by hand.
    return ActResult{"Angelegt, aber nicht zugewiesen: " + std::string(e.what()), {}, {}};
  }
  return ActResult{"Einstellungskatalog-Richtlinie „" + a.name + "“ angelegt", {}, {}};
}

}  // namespace

// Fills the table at registration: the JSON is parsed here, so a broken row shows up when the
// table is built and not when a customer's policy is activated.
void addIntuneActions(ActTable& t) {
  for (const IntuneRow& row : kIntuneRows) {
    // Not const, because the type and, for some rows, the scheduled actions are still to be added.
    Json settings = Json::parse(row.props);
    // For comp-ios this gives "#microsoft.graph.iosCompliancePolicy". Collections such as
    // deviceConfigurations hold many types, and this key tells the service which one is meant.
    settings["@odata.type"] = "#microsoft.graph." + std::string(row.type);
    // Intune refuses a compliance policy that comes without a scheduled action for non-compliance;
    // device configurations have no such property. The comparison is by content, so a row that
    // spelled out the collection's name would be caught too.
    if (row.collection == kCompliance) settings["scheduledActionsForRule"] = blockNow();
    // Built once for a row and copied for each of its ids. It owns the finished settings, so it no
    // longer needs the loop's variables when it is called.
    ActFn fn = [row, settings](const ActCall& a) {
      return createAndAssign(a, row.version, row.collection, settings);
    };
    std::string_view ids = row.ids;
    // Takes one id off the front in each round. For "lock-ios enc-ios" the blank is at 8:
    // "lock-ios" is registered and "enc-ios" remains; the next round finds no blank, registers the
    // rest and leaves nothing. Ids must be separated by exactly one blank, since a second one
    // would register an empty id.
    while (!ids.empty()) {
      const size_t cut = ids.find(' ');
      // Without a blank, cut is npos, and substr then takes everything to the end, so the last id
      // needs no case of its own.
      t.emplace(std::string(ids.substr(0, cut)), fn);
      // The test for npos is essential: npos + 1 wraps round to 0, the rest would be the whole
      // text again, and the loop would never end.
      ids = cut == std::string_view::npos ? std::string_view() : ids.substr(cut + 1);
    }
  }
  // Registered by hand, as the policy has no row in the table.
  t.emplace("laps-win", lapsWin);
}

}  // namespace pelkar
