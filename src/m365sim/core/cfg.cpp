// The settings seed per tenant class. Only the tenant id and the domain decide what is seeded;
// the policy ids come from the process-wide random source, so seeding never moves the seeded
// generator that makes the core's ids and data.

#include "m365sim/core/cfg.h"

#include <fmt/format.h>

#include "base/text.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

// The profile that the seeding functions below branch on; a tenant whose id matches none of the
// demo ids is "other".
enum class Cls { law, bakery, practice, provider, other };

Cls classOf(std::string_view id) {
  if (id == demo::kLawFirm.tenantId) return Cls::law;
  if (id == demo::kBakery.tenantId) return Cls::bakery;
  if (id == demo::kPractice.tenantId) return Cls::practice;
  if (id == demo::kProviderTenantId) return Cls::provider;
  return Cls::other;
}

// One value per class, in the order law firm, bakery, practice, provider, other.
template <typename T>
T pick(Cls c, T law, T bakery, T practice, T provider, T other) {
  // The switch names each class and has no default, so a compiler can warn when a new class is not
  // handled here. All five values are built by the caller before one is chosen.
  switch (c) {
    case Cls::law:
      return law;
    case Cls::bakery:
      return bakery;
    case Cls::practice:
      return practice;
    case Cls::provider:
      return provider;
    case Cls::other:
      break;
  }
  return other;
}

// The role template id of the Global Administrator, which is the same in every Entra tenant.
constexpr std::string_view kGlobalAdmin = "62e90394-69f5-4237-9190-012177145e10";

// Conditions that cover all users and all applications. The client types are a parameter so that
// the policy against legacy authentication can narrow itself to old protocols.
Json everyone(Json clientApps = Json::array({"all"})) {
  return Json{{"users", {{"includeUsers", Json::array({"All"})}}},
              {"applications", {{"includeApplications", Json::array({"All"})}}},
              {"clientAppTypes", std::move(clientApps)}};
}

// Selects by directory role instead of by user, so the policy follows whoever holds the role.
Json administrators() {
  return Json{{"users", {{"includeRoles", Json::array({kGlobalAdmin})}}},
              {"applications", {{"includeApplications", Json::array({"All"})}}},
              {"clientAppTypes", Json::array({"all"})}};
}

// With the operator "OR" one of the listed controls is enough: a policy with "compliantDevice" and
// "domainJoinedDevice" admits a device that meets either.
Json controls(std::initializer_list<std::string_view> builtIn) {
  Json list = Json::array();
  for (std::string_view b : builtIn) list.push_back(b);
  return Json{{"operator", "OR"}, {"builtInControls", std::move(list)}};
}

Json texts(std::initializer_list<std::string_view> items) {
  Json out = Json::array();
  for (std::string_view s : items) out.push_back(s);
  return out;
}

// Law firm and provider share the strict values for guests, applications and security groups.
// Invitations, tenant creation and application consent are chosen separately and do not follow
// that split.
Json authorization(Cls c) {
  const Json legacy = texts({"ManagePermissionGrantsForSelf.microsoft-user-default-legacy"});
  const Json low = texts({"ManagePermissionGrantsForSelf.microsoft-user-default-low"});
  const std::string restricted = "2af84b1e-32c8-42b7-82bc-daa82404023b";
  const std::string guest = "10dae51f-b6af-4016-8d66-8c2a99b929b3";
  const bool strict = c == Cls::law || c == Cls::provider;
  // An empty list of permission grant policies means that users cannot consent to applications
  // themselves. The law firm and the provider have it, the practice allows low-risk permissions,
  // and the other two keep the legacy policy.
  return Json{
      {"id", "authorizationPolicy"},
      {"allowedToSignUpEmailBasedSubscriptions", true},
      {"blockMsolPowerShell", false},
      {"allowInvitesFrom", pick<std::string_view>(c, "adminsAndGuestInviters", "everyone",
                                                  "adminsGuestInvitersAndAllMembers",
                                                  "adminsAndGuestInviters", "everyone")},
      {"guestUserRoleId", strict ? restricted : guest},
      {"defaultUserRolePermissions",
       {{"allowedToCreateApps", !strict},
        {"allowedToCreateSecurityGroups", !strict},
        {"allowedToCreateTenants", c == Cls::practice || c == Cls::other},
        {"allowedToReadBitlockerKeysForOwnedDevice", true},
        {"allowedToReadOtherUsers", true},
        {"permissionGrantPoliciesAssigned",
         pick<Json>(c, Json::array(), legacy, low, Json::array(), legacy)}}},
  };
}

// The law firm allows only the Authenticator and FIDO2. The provider has FIDO2 as well but keeps
// text message, voice and email; the remaining classes have those without FIDO2.
Json authenticationMethods(Cls c) {
  const bool law = c == Cls::law;
  const bool strong = law || c == Cls::provider;  // FIDO2 on
  // The type is the lower-case stem of the type name, the id the capitalised name: "sms" gives
  // "#microsoft.graph.smsAuthenticationMethodConfiguration" beside the id "Sms".
  const auto method = [](std::string_view id, std::string_view type, bool on) {
    return Json{
        {"@odata.type", fmt::format("#microsoft.graph.{}AuthenticationMethodConfiguration", type)},
        {"id", id},
        {"state", on ? "enabled" : "disabled"}};
  };
  return Json{
      {"id", "authenticationMethodsPolicy"},
      {"authenticationMethodConfigurations",
       Json::array({method("MicrosoftAuthenticator", "microsoftAuthenticator", true),
                    method("Fido2", "fido2", strong), method("Sms", "sms", !law),
                    method("Voice", "voice", !law), method("Email", "email", !law)})},
      {"systemCredentialPreferences",
       {{"state", "default"},
        {"includeTargets", Json::array({Json{{"id", "all_users"}, {"targetType", "group"}}})}}},
      {"reportSuspiciousActivitySettings",
       {{"state", law ? "enabled" : "default"},
        {"includeTarget", {{"targetType", "group"}, {"id", "all_users"}}},
        {"voiceReportingCode", 0}}},
  };
}

Json deviceRegistration(Cls c) {
  const Json all{{"@odata.type", "#microsoft.graph.allDeviceRegistrationMembership"}};
  const Json none{{"@odata.type", "#microsoft.graph.noDeviceRegistrationMembership"}};
  // Who becomes local administrator on a joined device. By default these are the Global
  // Administrators and the registering user; the law firm replaces this with nobody, the bakery
  // with the registering user only.
  Json admins{{"enableGlobalAdmins", true}, {"registeringUsers", all}};
  if (c == Cls::law) admins = Json{{"enableGlobalAdmins", false}, {"registeringUsers", none}};
  if (c == Cls::bakery) admins = Json{{"enableGlobalAdmins", false}, {"registeringUsers", all}};
  // The law firm also has the smaller device quota, 20 instead of 50, and the practice is the one
  // class without managed local administrator passwords.
  return Json{
      {"id", "deviceRegistrationPolicy"},
      {"displayName", "Device Registration Policy"},
      {"userDeviceQuota", c == Cls::law ? 20 : 50},
      {"multiFactorAuthConfiguration", "notRequired"},
      {"azureADRegistration", {{"isAdminConfigurable", false}, {"allowedToRegister", all}}},
      {"azureADJoin",
       {{"isAdminConfigurable", true}, {"allowedToJoin", all}, {"localAdmins", admins}}},
      {"localAdminPassword", {{"isEnabled", c != Cls::practice}}},
  };
}

// The two default configurations of a tenant, told apart by the suffix after the shared id prefix.
// The one difference between classes is that the law firm blocks personal Windows devices.
simList enrolment(Cls c, const std::string& id8) {
  const Json open{{"platformBlocked", false}, {"personalDeviceEnrollmentBlocked", false}};
  return simList{
      Json{{"@odata.type", "#microsoft.graph.deviceEnrollmentPlatformRestrictionsConfiguration"},
           {"id", id8 + "_DefaultPlatformRestrictions"},
           {"displayName", "All users and all devices"},
           {"priority", 0},
           {"windowsRestriction",
            {{"platformBlocked", false}, {"personalDeviceEnrollmentBlocked", c == Cls::law}}},
           {"iosRestriction", open},
           {"androidRestriction", open},
           {"macOSRestriction", open}},
      Json{{"@odata.type", "#microsoft.graph.deviceEnrollmentLimitConfiguration"},
           {"id", id8 + "_DefaultLimit"},
           {"displayName", "All users and all devices"},
           {"priority", 0},
           {"limit", 15}},
  };
}

Json passwordRules(const std::string& id8) {
  // The banned words form one text separated by tabs, so a word added here needs its own tab. The
  // family name is lower-cased to match the others.
  const std::string banned =
      fmt::format("kanzlei\t{}\tpasswort\tsommer\twinter", toLower(demo::kLawFirm.family));
  const auto value = [](std::string_view name, std::string_view v) {
    return Json{{"name", name}, {"value", v}};
  };
  // Directory settings carry their values as text, which is why the switch and the numbers are
  // quoted.
  return Json{
      {"id", "gs-" + id8},
      {"displayName", "Password Rule Settings"},
      {"templateId", "5cf42378-d67d-4f36-ba46-e8b86229381d"},
      {"values",
       Json::array({value("EnableBannedPasswordCheck", "True"), value("BannedPasswordList", banned),
                    value("LockoutThreshold", "10"), value("LockoutDurationInSeconds", "60")})}};
}

// Sharing has three levels: the law firm admits only guests already in the directory, the bakery
// also allows anonymous links, and the rest admit new guests who sign in.
Json sharePoint(Cls c) {
  const bool law = c == Cls::law, bakery = c == Cls::bakery;
  const Json idleOff{{"isEnabled", false}, {"warnAfterInSeconds", 0}, {"signOutAfterInSeconds", 0}};
  // Only the law firm ends idle sessions. The warning comes after 9900 seconds (2 h 45 min) and
  // the sign-out after 10800 (3 h), which leaves 15 minutes to react; the warning must stay the
  // smaller value.
  return Json{
      {"sharingCapability", law      ? "existingExternalUserSharingOnly"
                            : bakery ? "externalUserAndGuestSharing"
                                     : "externalUserSharingOnly"},
      {"isLegacyAuthProtocolsEnabled", !law},
      {"isResharingByExternalUsersEnabled", !law},
      {"isRequireAcceptingUserToMatchInvitedUserEnabled", law || bakery},
      {"idleSessionSignOut", law ? Json{{"isEnabled", true},
                                        {"warnAfterInSeconds", 9900},
                                        {"signOutAfterInSeconds", 10800}}
                                 : idleOff},
  };
}

simList domainsOf(Cls c, const std::string& domain) {
  // 2147483647 is the largest signed 32-bit number and stands in Microsoft 365 for passwords that
  // never expire; the other classes change them every 90 days.
  const double validity = c == Cls::law ? 2147483647.0 : 90.0;
  // The first entry is the tenant's own domain and the default, the second its initial one, made
  // from the text before the first dot: "example.de" gives "example.onmicrosoft.com". A domain
  // without a dot is used whole.
  return simList{
      Json{{"id", domain},
           {"isVerified", true},
           {"isDefault", true},
           {"authenticationType", "Managed"},
           {"passwordValidityPeriodInDays", validity}},
      Json{{"id", domain.substr(0, domain.find('.')) + ".onmicrosoft.com"},
           {"isVerified", true},
           {"isInitial", true},
           {"authenticationType", "Managed"},
           {"passwordValidityPeriodInDays", validity}},
  };
}

// The law firm gets the tightest mail settings. The bakery lacks the Safe Links and Safe
// Attachments protection and has an address on the allow list, while the practice lacks DKIM, the
// file filter and the audit log.
Json exchange(Cls c) {
  const bool law = c == Cls::law, bakery = c == Cls::bakery, practice = c == Cls::practice;
  // Zero means in Exchange Online that the service's own limit applies, so only the law firm has
  // limits of its own.
  const auto limit = [law](int v) { return law ? v : 0; };
  return Json{
      {"DkimEnabled", !practice},
      {"SafeLinks", !bakery},
      {"SafeAttach", !bakery},
      {"Impersonation", law},
      {"AutoForwardingMode", law ? "Off" : "Automatic"},
      {"EnableFileFilter", !practice},
      {"SmtpClientAuthenticationDisabled", law},
      {"UnifiedAuditLogIngestionEnabled", !practice},
      {"AuditDisabled", false},
      {"AutoExpandingArchiveEnabled", !practice},
      {"ExternalInOutlook", law || bakery},
      {"RejectDirectSend", false},
      {"ConnSafeList", practice},
      {"IPAllowList", bakery ? texts({"203.0.113.10"}) : Json::array()},
      {"OwaStorage", !law},
      {"ReportToMicrosoft", !practice},
      {"RecipientLimitExternalPerHour", limit(500)},
      {"RecipientLimitInternalPerHour", limit(1000)},
      {"RecipientLimitPerDay", limit(1000)},
      {"ActionWhenThresholdReached", law ? "BlockUser" : "BlockUserForToday"},
      {"NotifyOutboundSpam", law},
  };
}

// Adds a retention policy together with its rule, for Exchange if mail is true and otherwise for
// SharePoint and OneDrive. The rule refers to the policy by its Guid, not by its name, so both
// entries must use the same guid.
void addRetention(simCfg& c, const std::string& id8, bool mail) {
  const std::string name =
      mail ? "GoBD-Aufbewahrung 10 Jahre" : "Dokumente 10 Jahre (SharePoint/OneDrive)";
  const std::string guid = "ret-" + id8 + (mail ? "-exo" : "-spo");
  const Json all = texts({"All"});
  c.retention.push_back(Json{{"Guid", guid},
                             {"Name", name},
                             {"Enabled", true},
                             {"Mode", "Enforce"},
                             {"ExchangeLocation", mail ? all : Json::array()},
                             {"SharePointLocation", mail ? Json::array() : all},
                             {"OneDriveLocation", mail ? Json::array() : all},
                             {"Workload", mail ? "Exchange" : "SharePoint, OneDriveForBusiness"}});
  // The duration is in days and kept as text: 10 years of 365 days are 3650.
  c.retRules.push_back(Json{{"Name", name},
                            {"Policy", guid},
                            {"RetentionDuration", "3650"},
                            {"RetentionComplianceAction", "KeepAndDelete"}});
}

}  // namespace

// Appends a decimal number below 1,073,741,824 without padding, so the length of the ids varies.
std::string simRandomId(std::string_view prefix) {
  return fmt::format("{}{}", prefix, simRandomBelow(uint64_t{1} << 30));
}

// The creation time is read from the system clock, not from the simulator's. Without a grant or
// session value the key is left out instead of being set to null.
Json caPolicy(const std::string& name, const std::string& state, Json conditions,
              std::optional<Json> grant, std::optional<Json> session) {
  Json p{{"id", simRandomId("ca-")},
         {"displayName", name},
         {"state", state},
         {"conditions", std::move(conditions)},
         {"createdDateTime", formatRFC3339(Time::now().truncateToSeconds())}};
  if (grant) p["grantControls"] = std::move(*grant);
  if (session) p["sessionControls"] = std::move(*session);
  return p;
}

// The simulator's time moved by d days of 24 hours: forward for a positive d, back for a negative
// one.
std::string simDays(const msSim& sim, int d) {
  return formatRFC3339(
      sim.now().truncateToSeconds().add(std::chrono::hours(24) * static_cast<int64_t>(d)));
}

bool simCfg::eligible(std::string_view userId) const {
  // find leaves the map unchanged, where operator[] would add an entry. A user stored with false
  // counts as not eligible, just like one who is absent.
  const auto it = pimEligible.find(userId);
  return it != pimEligible.end() && it->second;
}

// The seed does not contain this setting, so the answer is false until something writes it. The
// tenant is not const because the first read may create its settings.
bool simSendFromAliasEnabled(simTenant& t) {
  const Json& exo = t.cfg().exo;
  // If exo is not an object, the end iterator is used at once and the result is false.
  const auto it = exo.is_object() ? exo.find("SendFromAliasEnabled") : exo.end();
  return it != exo.end() && *it == Json(true);
}

// Builds the complete record from the id and domain alone. The law firm ends up with six
// conditional access policies, the bakery with two and the other classes with three.
simCfg simSeedCfg(const simTenant& t) {
  // 1. The class.
  const Cls c = classOf(t.ID);
  // The first eight characters, the first block of a GUID, keep the derived ids recognisable per
  // tenant; a shorter id is used whole.
  const std::string id8 = t.ID.substr(0, 8);
  simCfg out;
  // 2. Conditional access 1 to 3, and 4 and 5 for the law firm.
  const Json admins = administrators();
  out.ca.push_back(caPolicy("MFA für alle Benutzer", "enabled", everyone(), controls({"mfa"})));
  // In the bakery this policy only reports what it would have blocked, so legacy sign-ins still
  // succeed there.
  out.ca.push_back(caPolicy("Legacy-Authentifizierung blockieren",
                            c == Cls::bakery ? "enabledForReportingButNotEnforced" : "enabled",
                            everyone(texts({"exchangeActiveSync", "other"})), controls({"block"})));
  if (c != Cls::bakery) {
    out.ca.push_back(caPolicy("MFA für Administratoren", "enabled", admins, controls({"mfa"})));
  }
  if (c == Cls::law) {
    const Json session{{"signInFrequency", {{"value", 4}, {"type", "hours"}, {"isEnabled", true}}},
                       {"persistentBrowser", {{"mode", "never"}, {"isEnabled", true}}}};
    // Has no grant controls: it asks for nothing extra at sign-in and only limits how long an
    // administrator's session lasts.
    out.ca.push_back(
        caPolicy("Admin-Sitzungen 4 Stunden", "enabled", admins, std::nullopt, session));
    out.ca.push_back(caPolicy("Nur konforme Geräte (Test)", "enabledForReportingButNotEnforced",
                              everyone(), controls({"compliantDevice", "domainJoinedDevice"})));
  }
  // 3. The policies and settings of the class.
  out.authz = authorization(c);
  out.authMethods = authenticationMethods(c);
  out.devReg = deviceRegistration(c);
  out.dmSettings = Json{{"settings",
                         {{"deviceComplianceCheckinThresholdDays", 30},
                          {"isScheduledActionEnabled", true},
                          {"secureByDefault", c == Cls::law}}}};
  out.enrollCfgs = enrolment(c, id8);
  // For the other classes the list stays empty, so they have no banned words of their own.
  if (c == Cls::law) out.groupSettings.push_back(passwordRules(id8));
  const bool law = c == Cls::law;
  out.adminConsent =
      Json{{"isEnabled", law}, {"notifyReviewers", law}, {"requestDurationInDays", 30}};
  out.spo = sharePoint(c);
  out.domains = domainsOf(c, t.Domain);
  out.exo = exchange(c);
  // 4. The law firm's device-code policy.
  if (c == Cls::law) {
    // everyone() returns a new value each time, so the added condition touches this policy alone.
    // Being appended here, it stands last in the law firm's list.
    Json cond = everyone();
    cond["authenticationFlows"] = {{"transferMethods", "deviceCodeFlow,authenticationTransfer"}};
    out.ca.push_back(
        caPolicy("Gerätecode-Flow blockieren", "enabled", std::move(cond), controls({"block"})));
  }
  // 5. Retention.
  if (c != Cls::practice) {
    // The bakery keeps only the mail policy and the practice has none, which agrees with
    // buildUsers, where no mailbox of the practice has retention.
    addRetention(out, id8, true);
    if (c != Cls::bakery) addRetention(out, id8, false);
  }
  return out;
}

simCfg& simTenant::cfg() {
  // Seeds on first access, so the tenant's id and domain must be set before; changing them later
  // does not seed again, and edits made through the reference are kept.
  if (!bcfg) bcfg = std::make_shared<simCfg>(simSeedCfg(*this));
  return *bcfg;
}

}  // namespace pelkar
