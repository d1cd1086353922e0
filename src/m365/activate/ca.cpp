// The baseline's conditional-access policies: one shape, one creating call; each variant
// adds whom it targets, its conditions and its controls.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "m365/activate/activate.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// The Directory Synchronization Accounts role: its sign-ins must never be challenged.
constexpr std::string_view kDirSyncRole = "d29b2b05-8046-44ba-8758-1e26182fcf32";

// One policy as data: the id under which it can be activated, whom it targets, and what sets it
// apart from the common shape. The text in parts must be valid JSON, because addCAActions parses
// it when the table is filled.
struct CARow {
  std::string_view id;
  bool admins;  // the administrator roles instead of all users
  // The policy's own parts as one JSON object: "conditions" (merged over users,
  // applications and client types), "grantControls", "sessionControls".
  std::string_view parts;
};

// Under "OR" one of the listed controls is enough, so ca-device accepts a compliant device or a
// domain-joined one; ca-userrisk uses "AND" and asks for both MFA and a new password.
// ca-admin-session has no grant controls at all, only limits on the session.
constexpr CARow kCARows[] = {
    {"ca-mfa", false, R"({"grantControls": {"operator": "OR", "builtInControls": ["mfa"]}})"},
    {"ca-admin-mfa", true, R"({"grantControls": {"operator": "OR", "builtInControls": ["mfa"]}})"},
    {"ca-admin-session", true, R"({"sessionControls": {
      "signInFrequency": {"value": 4, "type": "hours", "isEnabled": true},
      "persistentBrowser": {"mode": "never", "isEnabled": true}}})"},
    {"ca-admin-phish", true, R"({"grantControls": {"operator": "OR",
      "authenticationStrength": {"id": "00000000-0000-0000-0000-000000000004"}}})"},
    {"ca-legacy", false, R"({"conditions": {"clientAppTypes": ["exchangeActiveSync", "other"]},
      "grantControls": {"operator": "OR", "builtInControls": ["block"]}})"},
    {"ca-device", false, R"({"grantControls": {"operator": "OR",
      "builtInControls": ["compliantDevice", "domainJoinedDevice"]}})"},
    {"ca-signinrisk", false, R"({"conditions": {"signInRiskLevels": ["high", "medium"]},
      "grantControls": {"operator": "OR", "builtInControls": ["mfa"]}})"},
    {"ca-userrisk", false, R"({"conditions": {"userRiskLevels": ["high"]},
      "grantControls": {"operator": "AND", "builtInControls": ["mfa", "passwordChange"]}})"},
    {"ca-devicecode", false, R"({"conditions": {
        "authenticationFlows": {"transferMethods": "deviceCodeFlow,authenticationTransfer"}},
      "grantControls": {"operator": "OR", "builtInControls": ["block"]}})"},
    {"ca-secinfo", false, R"({"conditions": {
        "applications": {"includeUserActions": ["urn:user:registersecurityinfo"]}},
      "grantControls": {"operator": "OR",
        "builtInControls": ["compliantDevice", "domainJoinedDevice"]}})"},
    {"ca-enroll", false, R"({"conditions": {
        "applications": {"includeApplications": ["d4ebce55-015a-49b5-a083-c84d1797ae8c"]}},
      "grantControls": {"operator": "OR", "builtInControls": ["mfa"]},
      "sessionControls": {"signInFrequency": {"isEnabled": true,
        "frequencyInterval": "everyTime",
        "authenticationType": "primaryAndSecondaryAuthentication"}}})"},
    {"ca-mam", false, R"({"conditions": {"platforms": {"includePlatforms": ["android", "iOS"]}},
      "grantControls": {"operator": "OR",
        "builtInControls": ["compliantApplication", "compliantDevice"]}})"},
};

// Builds the request from the common shape, lays the row's parts over it and posts it. Name, state
// and excluded group come from the call, so the same row serves different tenants.
ActResult createCA(const ActCall& a, bool admins, const Json& parts) {
  // Including everyone would also take in the synchronization accounts, hence the excluded role in
  // that branch.
  Json users = admins ? Json{{"includeRoles", adminRoleIDs()}}
                      : Json{{"includeUsers", Json::array({"All"})},
                             {"excludeRoles", Json::array({kDirSyncRole})}};
  // The key is left out when there is no group, rather than sent with an empty id.
  if (!a.group.empty()) users["excludeGroups"] = Json::array({a.group});
  Json conditions{{"users", std::move(users)},
                  {"applications", Json{{"includeApplications", Json::array({"All"})}}},
                  {"clientAppTypes", Json::array({"all"})}};
  if (const auto c = parts.find("conditions"); c != parts.end()) {
    // Each key replaces the default as a whole and is not merged deeper. For ca-secinfo
    // "applications" ends up with includeUserActions alone, and the default "All" is gone; "users"
    // and "clientAppTypes" stay as built above.
    for (const auto& [k, v] : c->items()) conditions[k] = v;
  }
  Json body{{"displayName", a.name}, {"state", a.caState}, {"conditions", std::move(conditions)}};
  for (const char* k : {"grantControls", "sessionControls"}) {
    // Only these two names are copied from the row; another top-level key in parts would have no
    // effect.
    if (const auto c = parts.find(k); c != parts.end()) body[k] = *c;
  }
  a.graph("POST", "/v1.0/identity/conditionalAccess/policies", &body);
  // The text tells just two cases apart: kCAOn reads as active, and every other state as
  // report-only.
  return ActResult{std::string("Richtlinie für bedingten Zugriff angelegt (") +
                       (a.caState == kCAOn ? "aktiv" : "Nur Bericht") + ")",
                   {},
                   {}};
}

}  // namespace

void addCAActions(ActTable& t) {
  for (const CARow& row : kCARows) {
    const bool admins = row.admins;
    const Json parts = Json::parse(row.parts);
    // The function holds its own copies of the flag and the parsed parts, so activating a policy
    // parses nothing again.
    t.emplace(std::string(row.id),
              [admins, parts](const ActCall& a) { return createCA(a, admins, parts); });
  }
}

}  // namespace pelkar
