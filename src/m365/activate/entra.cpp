// Tenant-wide Entra ID settings of the baseline: default permissions, authentication methods,
// the admin-consent workflow, password expiry, the device-registration policy and the sign-in
// of shared mailboxes.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/activate/activate.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// Turns tenant-wide directory settings into activatable functions, most of them plain rows of a
// table. addEntraActions parses each row's body once and registers a function that hands it to
// actSetting. The device-registration rows instead go through devReg, which reads the current
// policy, lets the row change its part and writes the result back. Settings that need several
// requests or a choice of targets have functions of their own, and the banned-password entry
// passes its call on to activateBannedPasswords.
struct SettingRow {
  std::string_view id;
  std::string_view method;
  std::string_view path;
  std::string_view body;
  std::string_view text;
};

// Shared by several rows, each of which names only the property it changes, so they can be
// activated one by one and in any order.
constexpr std::string_view kAuthz = "/v1.0/policies/authorizationPolicy";
// Ends in a slash, because weakMethodsOff appends the name of the method directly.
constexpr std::string_view kMethods =
    "/v1.0/policies/authenticationMethodsPolicy/authenticationMethodConfigurations/";

// Method and API version belong to the row: most settings are a PATCH, the consent workflow is a
// PUT, and two settings use the beta endpoint. The reviewers of that workflow are given as a query
// over role assignments, so they follow the role's current holders instead of a fixed list.
constexpr SettingRow kSettings[] = {
    {"consent-off", "PATCH", kAuthz,
     R"({"defaultUserRolePermissions": {"permissionGrantPoliciesAssigned": []}})",
     "Benutzerzustimmung deaktiviert"},
    {"appreg-off", "PATCH", kAuthz,
     R"({"defaultUserRolePermissions": {"allowedToCreateApps": false}})",
     "App-Registrierung nur für Administratoren"},
    {"secgroup-off", "PATCH", kAuthz,
     R"({"defaultUserRolePermissions": {"allowedToCreateSecurityGroups": false}})",
     "Benutzer können keine Sicherheitsgruppen erstellen"},
    {"tenant-create-off", "PATCH", kAuthz,
     R"({"defaultUserRolePermissions": {"allowedToCreateTenants": false}})",
     "Benutzer können keine Mandanten erstellen"},
    {"devreg-bitlocker", "PATCH", kAuthz,
     R"({"defaultUserRolePermissions": {"allowedToReadBitlockerKeysForOwnedDevice": false}})",
     "Benutzer können BitLocker-Schlüssel nicht mehr selbst abrufen"},
    {"guest-invite", "PATCH", kAuthz, R"({"allowInvitesFrom": "adminsAndGuestInviters"})",
     "Gasteinladungen beschränkt"},
    {"guest-restricted", "PATCH", kAuthz,
     R"({"guestUserRoleId": "2af84b1e-32c8-42b7-82bc-daa82404023b"})",
     "Gäste sehen nur noch ihre eigenen Verzeichnisobjekte"},
    {"passkey-on", "PATCH",
     "/v1.0/policies/authenticationMethodsPolicy/authenticationMethodConfigurations/Fido2",
     R"({"@odata.type": "#microsoft.graph.fido2AuthenticationMethodConfiguration",
         "state": "enabled", "isSelfServiceRegistrationAllowed": true})",
     "Passkeys (FIDO2) inkl. Microsoft Authenticator aktiviert"},
    {"mfa-email-off", "PATCH",
     "/v1.0/policies/authenticationMethodsPolicy/authenticationMethodConfigurations/Email",
     R"({"@odata.type": "#microsoft.graph.emailAuthenticationMethodConfiguration",
         "state": "disabled"})",
     "E-Mail-Einmalkennung als Methode deaktiviert"},
    {"mfa-sysprefer", "PATCH", "/beta/policies/authenticationMethodsPolicy",
     R"({"systemCredentialPreferences": {"state": "enabled",
         "includeTargets": [{"id": "all_users", "targetType": "group"}], "excludeTargets": []}})",
     "Vom System bevorzugte MFA aktiviert"},
    {"mfa-report", "PATCH", "/beta/policies/authenticationMethodsPolicy",
     R"({"reportSuspiciousActivitySettings": {"state": "enabled",
         "includeTarget": {"targetType": "group", "id": "all_users"}, "voiceReportingCode": 0}})",
     "„Verdächtige Aktivität melden“ aktiviert"},
    {"admin-consent-wf", "PUT", "/v1.0/policies/adminConsentRequestPolicy",
     R"({"isEnabled": true, "notifyReviewers": true, "remindersEnabled": true,
         "requestDurationInDays": 30,
         "reviewers": [{"query": "/beta/roleManagement/directory/roleAssignments?$filter=roleDefinitionId eq '62e90394-69f5-4237-9190-012177145e10'",
                        "queryType": "MicrosoftGraph"}]})",
     "Workflow für Administratorzustimmung aktiv (Prüfer: globale Administratoren, 30 Tage)"},
};

// The device-registration policy is written back whole, so each variant changes its own part.
struct DevRegRow {
  std::string_view id;
  // Edits the policy in place and should touch only its own part, since all the rest is written
  // back as it was read. A plain function pointer suffices because the lambdas capture nothing.
  void (*change)(Json& policy);
  std::string_view text;
};

constexpr DevRegRow kDevReg[] = {
    {"laps-entra",
     [](Json& p) {
       // Replaces the whole localAdminPassword object, whatever it held before.
       p["localAdminPassword"] = Json{{"isEnabled", true}};
     },
     "Microsoft Entra LAPS aktiviert"},
    {"devreg-quota", [](Json& p) { p["userDeviceQuota"] = 20; }, "Höchstens 20 Geräte je Benutzer"},
    {"devreg-admins",
     [](Json& p) {
       // Only localAdmins is replaced, and the other members of azureADJoin survive. If the key is
       // missing, the lookup creates it as null, which the next line turns into an object.
       Json& join = p["azureADJoin"];
       if (!join.is_object()) join = Json::object();
       join["localAdmins"] =
           Json{{"enableGlobalAdmins", false},
                {"registeringUsers",
                 {{"@odata.type", "#microsoft.graph.noDeviceRegistrationMembership"}}}};
     },
     "Keine automatischen lokalen Administratoren beim Entra-Beitritt"},
};

// Read, change, strip, write: the order matters, because a PUT carrying only the changed part
// would not hold the tenant's other values.
ActResult devReg(const ActCall& a, const DevRegRow& row) {
  constexpr std::string_view kPath = "/beta/policies/deviceRegistrationPolicy";
  Json policy = a.graph("GET", kPath);
  // The row functions index by key, which the JSON library refuses on an array or a string.
  if (!policy.is_object()) policy = Json::object();
  row.change(policy);
  // The read-only keys make the write fail.
  for (const char* k : {"id", "displayName", "description", "@odata.context"}) policy.erase(k);
  return actSetting(a, "PUT", kPath, policy, std::string(row.text));
}

// Two separate requests, SMS first. If the second one throws, SMS is already off and no result is
// returned; running it again simply sends both once more.
ActResult weakMethodsOff(const ActCall& a) {
  const Json sms{{"@odata.type", "#microsoft.graph.smsAuthenticationMethodConfiguration"},
                 {"state", "disabled"}};
  a.graph("PATCH", std::string(kMethods) + "Sms", &sms);
  const Json voice{{"@odata.type", "#microsoft.graph.voiceAuthenticationMethodConfiguration"},
                   {"state", "disabled"}};
  a.graph("PATCH", std::string(kMethods) + "Voice", &voice);
  return ActResult{"SMS und Sprachanruf als Methode deaktiviert", {}, {}};
}

ActResult passwordsNeverExpire(const ActCall& a) {
  const MsList domains = a.list("/v1.0/domains");
  // A failed listing ends the action here, so it can't pass for a tenant without domains.
  domains.rethrow();
  int n = 0;
  // The largest signed 32-bit number of days, which stands for no expiry.
  const Json body{{"passwordValidityPeriodInDays", 2147483647}};
  if (domains.items.is_array()) {
    for (const Json& d : domains.items) {
      const auto verified = d.find("isVerified");
      // Unverified domains are passed over, as are entries whose flag is missing or not a boolean.
      if (verified == d.end() || !verified->is_boolean() || !verified->get<bool>()) continue;
      // Users of a federated domain sign in with another identity provider, which keeps their
      // passwords. Of three domains, one managed, one federated and one unverified, only the first
      // is changed and the text reports 1.
      if (js(d, "authenticationType") == "Federated") continue;
      a.graph("PATCH", "/v1.0/domains/" + pathEscape(js(d, "id")), &body);
      ++n;
    }
  }
  return ActResult{fmt::format("Kennwortablauf für {} Domäne(n) deaktiviert", n), {}, {}};
}

// Works on the ids already gathered in the call's facts and looks nothing up itself. The first
// failing request ends the loop with an exception, so when the text is built its count equals the
// accounts changed; with no shared mailboxes it is 0.
ActResult sharedSignInOff(const ActCall& a) {
  const Json body{{"accountEnabled", false}};
  for (const std::string& id : a.facts.Shared) {
    a.graph("PATCH", "/v1.0/users/" + pathEscape(id), &body);
  }
  return ActResult{fmt::format("Anmeldung für {} freigegebene(s) Postfach/Postfächer blockiert",
                               a.facts.Shared.size()),
                   {},
                   {}};
}

}  // namespace

void addEntraActions(ActTable& t) {
  for (const SettingRow& row : kSettings) {
    const Json body = Json::parse(row.body);
    // Row and body are copied into the function, so it depends on neither loop variable.
    t.emplace(std::string(row.id), [row, body](const ActCall& a) {
      return actSetting(a, row.method, row.path, body, std::string(row.text));
    });
  }
  for (const DevRegRow& row : kDevReg) {
    // Holding a reference is possible here because kDevReg lives as long as the program; a row
    // from a local table would dangle.
    t.emplace(std::string(row.id), [&row](const ActCall& a) { return devReg(a, row); });
  }
  t.emplace("mfa-weak-off", weakMethodsOff);
  t.emplace("pw-noexpire", passwordsNeverExpire);
  t.emplace("shared-signin", sharedSignInOff);
  // This function takes the parts of the call one by one, so a small wrapper fits it to the
  // table's signature.
  t.emplace("banned-pw", [](const ActCall& a) {
    return activateBannedPasswords(a.ctx, a.client, a.tenant, a.facts);
  });
}

}  // namespace pelkar
