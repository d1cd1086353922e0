// The Graph routes of the tenant settings. The routes are tested in a fixed order and the first
// that matches answers, so a longer path is listed before the shorter one it begins with.
// Stored settings keep whatever type a request sent, so every read checks the type.

#include "m365sim/graph/baseline.h"

#include <fmt/format.h>

#include <cstring>
#include <initializer_list>

#include "base/crypto.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/cfg.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/core/rng.h"
#include "m365sim/graph/directory.h"

namespace pelkar {

namespace {

// Written into the schedules and compared with incoming role ids as exact text, so a request that
// spells it in other letter case does not count as this role.
constexpr std::string_view kGlobalAdmin = "62e90394-69f5-4237-9190-012177145e10";

// The per-tenant constants of the expiry sources; days from now, -1 for none.
struct Expiry {
  // secret starts at 0, not -1, because applications() lists one credential for each tenant; a
  // tenant missing from expiryOf therefore gets one that ends today.
  int apns = -1, dep = -1, vpp = -1, secret = 0;
  bool scanner = false;
};

// The braces follow the field order apns, dep, vpp, secret, scanner. {19, 74, -1, 290, false}
// means a push certificate with 19 days left, an enrollment token with 74, no purchase token, a
// secret with 290 and no scanner app. A new field must go at the end of Expiry, or these numbers
// shift silently.
Expiry expiryOf(std::string_view id) {
  if (id == demo::kLawFirm.tenantId) return {19, 74, -1, 290, false};
  if (id == demo::kBakery.tenantId) return {210, -1, 9, 24, true};
  if (id == demo::kPractice.tenantId) return {-1, -1, -1, 140, false};
  if (id == demo::kProviderTenantId) return {-1, -1, -1, 400, false};
  return {};
}

// Takes the list by value: a handler that passes stored state such as c.ca answers from a copy and
// keeps its own, while freshly built lists are moved in.
void answerList(ResponseWriter& w, Json list) {
  simJSON(w, 200, Json{{"value", std::move(list)}});
}

// Only the JSON boolean counts. The text "true" and the number 1 compare unequal, so a wrongly
// typed member reads as not set.
bool isTrue(const Json& e, std::string_view key) {
  return simMember(e, key) == Json(true);
}

// A member that is a text, else empty: ids are compared as stored, never converted.
std::string_view textOf(const Json& e, std::string_view key) {
  if (!e.is_object()) return {};
  const auto it = e.find(key);
  // The view points into the stored string, so it must not outlive the entry or a write to that
  // member.
  return it != e.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                          : std::string_view();
}

// Points into `e` without copying; null covers both a missing member and one of another type, so
// callers need a single check.
const Json* objectOf(const Json& e, std::string_view key) {
  if (!e.is_object()) return nullptr;
  const auto it = e.find(key);
  return it != e.end() && it->is_object() ? &*it : nullptr;
}

// Merges one level deep: a member in the request replaces the stored member whole. Stored
// {"a":{"x":1,"y":2}} patched with {"a":{"x":3}} ends as {"a":{"x":3}}, and `y` is gone. Settings
// that need a deeper merge, as in routes 7 and 15, do it themselves.
void merge(Json& into, const Json& body) {
  if (!into.is_object()) into = Json::object();
  // Kept in a named variable because items() only refers to its object; looping over the items()
  // of a temporary would read a destroyed value.
  const Json fields = publicCopy(body);
  for (const auto& [k, v] : fields.items()) into[k] = v;
}

// --- PIM and role assignments ---

Json scheduleInfo(const msSim& sim, bool withStart) {
  Json info{{"expiration", {{"type", "noExpiration"}}}};
  if (withStart) info["startDateTime"] = simDays(sim, -300);
  return info;
}

// `direct` decides two things together: the start date in the schedule info and the "Direct"
// member type. Entries from extraGA are built without it and carry neither.
Json userSchedule(const msSim& sim, const Json& u, bool direct) {
  Json s{{"id", "rs-" + js(u, "id")},
         {"principalId", simMember(u, "id")},
         {"roleDefinitionId", kGlobalAdmin},
         {"directoryScopeId", "/"},
         {"assignmentType", "Assigned"},
         {"scheduleInfo", scheduleInfo(sim, direct)},
         {"principal",
          {{"@odata.type", "#microsoft.graph.user"},
           {"id", simMember(u, "id")},
           {"displayName", simMember(u, "displayName")},
           {"userPrincipalName", simMember(u, "userPrincipalName")}}}};
  if (direct) s["memberType"] = "Direct";
  return s;
}

// Only the first two users of the tenant take part, and each is in exactly one of the two lists,
// chosen by c.eligible. If the first is eligible and the second is not, the eligibility list holds
// the first, and the active list holds the second, then the break-glass accounts, then the roles
// granted through roleAssignment.
void schedules(msSim& sim, ResponseWriter& w, const simTenant& t, const simCfg& c,
               bool eligibleList) {
  Json out = Json::array();
  for (size_t i = 0; i < t.Users.size() && i < 2; ++i) {
    const Json& u = t.Users[i];
    if (c.eligible(js(u, "id")) == eligibleList) out.push_back(userSchedule(sim, u, true));
  }
  if (!eligibleList) {
    const simList breakGlass = simBreakGlass(t);
    for (size_t k = 0; k < breakGlass.size(); ++k) {
      const Json& b = breakGlass[k];
      // These ids count positions, rs-bg-0, rs-bg-1 and so on, so they follow the order of the
      // break-glass list and not the account.
      out.push_back(Json{{"id", fmt::format("rs-bg-{}", k)},
                         {"principalId", simMember(b, "id")},
                         {"roleDefinitionId", kGlobalAdmin},
                         {"directoryScopeId", "/"},
                         {"assignmentType", "Assigned"},
                         {"scheduleInfo", scheduleInfo(sim, false)},
                         {"principal",
                          {{"@odata.type", "#microsoft.graph.user"},
                           {"displayName", simMember(b, "displayName")},
                           {"userPrincipalName", simMember(b, "userPrincipalName")}}}});
    }
    for (const Json& e : c.extraGA) out.push_back(userSchedule(sim, e, false));
  }
  answerList(w, std::move(out));
}

// The two accepted requests form a sequence: adminAssign on the eligibility side records the
// principal, and adminRemove on the assignment side is then only confirmed, with no state of its
// own to change. Sent the other way round, the removal gets a 400 unless the principal is already
// eligible. Each other pairing of kind and action is refused.
void scheduleRequest(ResponseWriter& w, simCfg& c, std::string_view kind, const Json& body) {
  const std::string principal = js(body, "principalId");
  const Json action = simMember(body, "action");
  if (kind == "roleEligibilityScheduleRequests" && action == Json("adminAssign")) {
    c.pimEligible[principal] = true;
  } else if (kind == "roleAssignmentScheduleRequests" && action == Json("adminRemove")) {
    // The eligibility already took the user out of the active assignments.
    if (!c.eligible(principal)) {
      return simError(w, 400, "RoleAssignmentDoesNotExist", "Zuerst berechtigte Zuweisung anlegen");
    }
  } else {
    return simError(w, 400, "BadRequest", "Aktion im Simulator nicht unterstützt");
  }
  simJSON(w, 201,
          Json{{"id", simRandomId("req-")},
               {"status", "Provisioned"},
               {"action", action},
               {"principalId", principal}});
}

// The principal must be a user of the tenant. Only the kGlobalAdmin role is remembered, for
// schedules() to list later; other roles are answered with 201 and leave no trace.
void roleAssignment(ResponseWriter& w, simTenant& t, simCfg& c, const Json& body) {
  const Json* u = t.user(js(body, "principalId"));
  if (!u) return simError(w, 400, "Request_BadRequest", "Principal not found");
  const Json role = simMember(body, "roleDefinitionId");
  if (role == Json(kGlobalAdmin)) {
    // Copies three members instead of keeping the pointer into the tenant's users, so the entry
    // does not depend on where that list stores its elements.
    c.extraGA.push_back(Json{{"id", simMember(*u, "id")},
                             {"displayName", simMember(*u, "displayName")},
                             {"userPrincipalName", simMember(*u, "userPrincipalName")}});
  }
  simJSON(w, 201,
          Json{{"id", simRandomId("ra-")},
               {"principalId", simMember(*u, "id")},
               {"roleDefinitionId", role},
               {"directoryScopeId", "/"}});
}

// --- Expiry sources ---

std::string appleId(const simTenant& t) {
  return "it@" + t.Domain;
}

// Lists one app for each tenant and a second one where the scanner flag is set, whose secret ran
// out 38 days ago. For kBakery that gives one secret with 24 days left and one expired. substr
// accepts an ID shorter than eight characters and then uses all of it.
Json applications(const msSim& sim, const simTenant& t) {
  const std::string id8 = t.ID.substr(0, 8);
  const Expiry e = expiryOf(t.ID);
  const auto app = [&](std::string_view name, std::string appId, std::string_view secret,
                       int days) {
    return Json{{"displayName", name},
                {"appId", std::move(appId)},
                {"passwordCredentials",
                 Json::array({Json{{"displayName", secret}, {"endDateTime", simDays(sim, days)}}})},
                {"keyCredentials", Json::array()}};
  };
  Json out = Json::array({app("Pelkar-Verwaltung", "sim-app-" + id8, "Pelkar", e.secret)});
  if (e.scanner) out.push_back(app("Scanner an E-Mail", "scan-" + id8, "Scanner", -38));
  return out;
}

Json subscriptions(const msSim& sim, const simTenant& t) {
  // The first character of the tenant ID shifts the renewal dates, so tenants differ while
  // repeated requests agree. unsigned char keeps it from being negative, which holds the result
  // between 12 and 311 days. With an ID starting with "6" (54), the first licence gives 378 % 300
  // + 12 = 90 days and the second 431 % 300 + 12 = 143.
  const int c = t.ID.empty() ? 0 : static_cast<unsigned char>(t.ID[0]);
  Json out = Json::array();
  for (size_t i = 0; i < t.Skus.size(); ++i) {
    const Json& s = t.Skus[i];
    const Json* units = objectOf(s, "prepaidUnits");
    // A licence without a prepaidUnits object, or with an `enabled` that is no number, counts as 0
    // licences below, so the total is a number in each entry.
    const Json total = units ? simMember(*units, "enabled") : Json();
    out.push_back(Json{
        {"id", fmt::format("sub-{}", i)},
        {"skuId", simMember(s, "skuId")},
        {"skuPartNumber", simMember(s, "skuPartNumber")},
        {"status", "Enabled"},
        {"isTrial", false},
        {"totalLicenses", total.is_number() ? total : Json(0)},
        {"createdDateTime", simDays(sim, -300)},
        {"nextLifecycleDateTime",
         simDays(sim, static_cast<int>((static_cast<int>(i) * 53 + c * 7) % 300 + 12))},
    });
  }
  return out;
}

// --- Intune creation ---

// One line per settings-catalog entry: the definition id, ": " and the chosen value, which is
// empty for an instance that is no choice. An entry that is no object makes no line.
Json catalogLines(const Json& body) {
  Json out = Json::array();
  const auto list = body.find("settings");
  // Covers a body that is no object too, because find then returns end().
  if (list == body.end() || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    const Json* inst = objectOf(e, "settingInstance");
    // Must be a named object: `i` refers to it when the entry has no settingInstance, and such an
    // entry still makes its line.
    const Json none = Json::object();
    const Json& i = inst ? *inst : none;
    const Json* choice = objectOf(i, "choiceSettingValue");
    out.push_back(js(i, "settingDefinitionId") + ": " + (choice ? js(*choice, "value") : ""));
  }
  return out;
}

// Stores the request as a policy and lets it act on the devices at once. Members that begin with
// an underscore are the simulator's own bookkeeping beside the Graph fields, and answers go
// through publicCopy.
void createPolicy(msSim& sim, ResponseWriter& w, simTenant& t, std::string_view collection,
                  const Json& body) {
  const std::string now = simNow(sim);
  Json p = publicCopy(body);
  simRand ids = simRand::fromClock(9);
  // Set after the body was copied, as are the time stamps, so values a client sends for them are
  // overwritten.
  p["id"] = gid(ids);
  p["_kind"] = collection == "deviceConfigurations"       ? "config"
               : collection == "deviceCompliancePolicies" ? "compliance"
                                                          : "catalog";
  p["_assignments"] = Json::array();
  p["createdDateTime"] = now;
  p["lastModifiedDateTime"] = now;
  // Each device present now counts as pending; devices added later do not change this number here.
  p["_overview"] = Json{{"successCount", 0},       {"errorCount", 0},
                        {"failedCount", 0},        {"pendingCount", t.Devices.size()},
                        {"notApplicableCount", 0}, {"conflictCount", 0}};
  // Settings-catalog requests name the policy in `name`, the other two kinds in displayName, so
  // the name is copied across to give all kinds the same field. The nested settings tree is then
  // replaced by its text lines.
  if (collection == "configurationPolicies") {
    p["displayName"] = simMember(body, "name");
    p["_settings"] = catalogLines(body);
    p.erase("settings");
  }
  t.Policies.push_back(p);

  const std::string type = js(body, "@odata.type");
  const bool encrypts = isTrue(body, "bitLockerEncryptDevice");
  // A compliance policy enforces by its type alone; a configuration needs BitLocker, real-time
  // monitoring or a domain firewall profile. "#microsoft.graph.windows10CompliancePolicy" passes
  // both this test and the windows10 test below, while an iOS compliance policy passes only this
  // one and leaves the devices alone.
  const bool enforces = encrypts || isTrue(body, "defenderRequireRealTimeMonitoring") ||
                        !simMember(body, "firewallProfileDomain").is_null() ||
                        type.find("CompliancePolicy") != std::string::npos;
  if (type.find("windows10") != std::string::npos && enforces) {
    for (Json& d : t.Devices) {
      // Compares the whole text, letter case included, so a device with any other system, or none,
      // keeps its state.
      if (textOf(d, "operatingSystem") != "Windows") continue;
      // Takes effect on creation; no assignment is awaited or checked.
      d["complianceState"] = "compliant";
      d["lastSyncDateTime"] = now;
      if (encrypts) d["isEncrypted"] = true;
    }
  }
  // push_back took a copy, so `p` is still whole here.
  simJSON(w, 201, publicCopy(p));
}

// The number of segments separates the cases: two for creating a policy, four for an action on
// one. Whatever is neither falls through to the list, so new POST actions must be added before it.
void appProtection(ResponseWriter& w, simTenant& t, const simSegments& segs,
                   const std::string& method, const Json& body) {
  if (method == "POST" && segs.size() == 2) {
    const bool ios = segs[1] == "iosManagedAppProtections";
    Json p{{"id", simRandomId("mamp-")},
           {"@odata.type", ios ? "#microsoft.graph.iosManagedAppProtection"
                               : "#microsoft.graph.androidManagedAppProtection"},
           {"displayName", simMember(body, "displayName")}};
    t.AppPolicies.push_back(p);
    return simJSON(w, 201, p);
  }
  // Both actions are acknowledged without storing anything; the policy id in segs[2] is not looked
  // up.
  if (method == "POST" && segs.size() == 4 && (segs[3] == "targetApps" || segs[3] == "assign")) {
    return simNoContent(w);
  }
  // Holds the policies of both platforms whichever collection was asked for; "@odata.type" tells
  // them apart.
  Json out = Json::array();
  for (const Json& p : t.AppPolicies) out.push_back(publicCopy(p));
  answerList(w, std::move(out));
}

}  // namespace

bool graphBaseline(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                   const Json& body) {
  // A reference into the tenant, so what the branches below write is what the next request reads.
  simCfg& c = t.cfg();
  const std::string& method = r.method();
  const size_t n = segs.size();

  // 1
  if (method == "PATCH" && n == 4 && starts(segs, {"identity", "conditionalAccess", "policies"})) {
    // This has to run before route 6, which answers each method other than POST with the list; a
    // PATCH that got there would change nothing.
    for (Json& p : c.ca) {
      if (textOf(p, "id") == segs[3]) {
        merge(p, body);
        simNoContent(w);
        return true;
      }
    }
    simError(w, 404, "ResourceNotFound", "Policy not found");
    return true;
  }
  // 2
  if (method == "POST" && starts(segs, {"_sim", "sspr"})) {
    const Json on = simMember(body, "enabled");
    // Anything but a boolean true switches it off, including a missing member and the text "true".
    c.sspr = on.is_boolean() && on.get<bool>();
    simNoContent(w);
    return true;
  }
  // 3 to 5
  if (starts(segs, {"roleManagement", "directory"}) && n >= 3) {
    // Kinds and methods not named here match no later route either, so they end in the final
    // false.
    const std::string& kind = segs[2];
    if (method == "GET" &&
        (kind == "roleAssignmentSchedules" || kind == "roleEligibilitySchedules")) {
      schedules(sim, w, t, c, kind == "roleEligibilitySchedules");
      return true;
    }
    if (method == "POST" &&
        (kind == "roleEligibilityScheduleRequests" || kind == "roleAssignmentScheduleRequests")) {
      scheduleRequest(w, c, kind, body);
      return true;
    }
    if (method == "POST" && kind == "roleAssignments") {
      roleAssignment(w, t, c, body);
      return true;
    }
  }
  // 6
  if (starts(segs, {"identity", "conditionalAccess", "policies"})) {
    if (method != "POST") {
      answerList(w, c.ca);
      return true;
    }
    // Filled in before the merge, so members of the request win over these two. createPolicy works
    // the other way round.
    Json p{{"id", simRandomId("ca-")}, {"createdDateTime", simNow(sim)}};
    merge(p, body);
    c.ca.push_back(p);
    simJSON(w, 201, p);
    return true;
  }
  // 7
  if (starts(segs, {"policies", "authorizationPolicy"})) {
    if (method == "PATCH") {
      // Permissions are merged one level deeper than the rest. A request with only
      // allowedToCreateApps inside defaultUserRolePermissions changes that one and keeps its
      // stored neighbours.
      Json fields = publicCopy(body);
      const auto perms = fields.find("defaultUserRolePermissions");
      if (perms != fields.end()) {
        // Only an object is merged, so the stored one stays an object.
        if (perms->is_object()) {
          Json& stored = c.authz["defaultUserRolePermissions"];
          if (!stored.is_object()) stored = Json::object();
          for (const auto& [k, v] : perms->items()) stored[k] = v;
        }
        // Must happen before the merge, which would otherwise replace the stored permissions with
        // just the part that was sent. It also drops a value that is no object.
        fields.erase(perms);
      }
      merge(c.authz, fields);
      simNoContent(w);
    } else {
      simJSON(w, 200, c.authz);
    }
    return true;
  }
  // 8 to 12
  const Expiry e = expiryOf(t.ID);
  const std::string id8 = t.ID.substr(0, 8);
  if (starts(segs, {"deviceManagement", "applePushNotificationCertificate"})) {
    // The certificate is a single resource, so its absence is a 404, whereas the two token routes
    // below answer with an empty list. Zero days left still counts as present.
    if (e.apns < 0) {
      simError(w, 404, "ResourceNotFound", "Kein Apple-MDM-Push-Zertifikat");
    } else {
      simJSON(w, 200,
              Json{{"appleIdentifier", appleId(t)},
                   {"topicIdentifier", "com.apple.mgmt.External." + id8},
                   {"expirationDateTime", simDays(sim, e.apns)}});
    }
    return true;
  }
  if (starts(segs, {"deviceManagement", "depOnboardingSettings"})) {
    Json out = Json::array();
    if (e.dep >= 0) {
      // The fixed name relies on expiryOf, where kLawFirm is the only tenant with a dep value; the
      // vpp entry below relies on kBakery in the same way.
      out.push_back(Json{{"id", "dep-1"},
                         {"tokenName", fmt::format("Kanzlei {} ABM", demo::kLawFirm.family)},
                         {"appleIdentifier", appleId(t)},
                         {"tokenExpirationDateTime", simDays(sim, e.dep)}});
    }
    answerList(w, std::move(out));
    return true;
  }
  if (starts(segs, {"deviceAppManagement", "vppTokens"})) {
    Json out = Json::array();
    if (e.vpp >= 0) {
      out.push_back(Json{{"id", "vpp-1"},
                         {"organizationName", demo::kBakery.displayName},
                         {"appleId", appleId(t)},
                         {"state", "valid"},
                         {"expirationDateTime", simDays(sim, e.vpp)}});
    }
    answerList(w, std::move(out));
    return true;
  }
  if (starts(segs, {"applications"})) {
    answerList(w, applications(sim, t));
    return true;
  }
  if (starts(segs, {"directory", "subscriptions"})) {
    answerList(w, subscriptions(sim, t));
    return true;
  }
  // 13
  if (starts(segs, {"policies", "deviceRegistrationPolicy"})) {
    // PUT merges too: members the request leaves out keep their stored values.
    if (method == "PUT") {
      merge(c.devReg, body);
      simNoContent(w);
    } else {
      simJSON(w, 200, c.devReg);
    }
    return true;
  }
  // 14
  if (starts(segs, {"groupSettings"})) {
    if (method == "POST" && n == 1) {
      Json s{{"id", simRandomId("gs-")},
             {"displayName", "Password Rule Settings"},
             {"templateId", simMember(body, "templateId")},
             {"values", simMember(body, "values")}};
      c.groupSettings.push_back(s);
      simJSON(w, 201, s);
    } else if (method == "PATCH" && n == 2) {
      for (Json& s : c.groupSettings) {
        // The sent values replace the stored list as a whole, so a client has to send the settings
        // it wants to keep as well. An unknown id changes nothing and still gets the empty answer.
        if (textOf(s, "id") == segs[1]) s["values"] = simMember(body, "values");
      }
      simNoContent(w);
    } else {
      answerList(w, c.groupSettings);
    }
    return true;
  }
  // 15
  if (n == 1 && segs[0] == "deviceManagement") {
    // A reference into the stored settings, so the loop below writes to them directly. Only
    // members inside the request's `settings` object are taken over.
    Json& settings = c.dmSettings["settings"];
    if (!settings.is_object()) settings = Json::object();
    if (method == "PATCH") {
      if (const Json* sent = objectOf(body, "settings")) {
        for (const auto& [k, v] : sent->items()) settings[k] = v;
      }
      simNoContent(w);
    } else {
      simJSON(w, 200, Json{{"id", "deviceManagement"}, {"settings", settings}});
    }
    return true;
  }
  // 16
  if (starts(segs, {"deviceManagement", "deviceEnrollmentConfigurations"})) {
    if (method == "PATCH" && n == 3) {
      Json fields = publicCopy(body);
      // Dropped so that a request cannot change the stored type of the configuration it patches.
      fields.erase("@odata.type");
      for (Json& cfgEntry : c.enrollCfgs) {
        if (textOf(cfgEntry, "id") == segs[2]) merge(cfgEntry, fields);
      }
      simNoContent(w);
    } else {
      answerList(w, c.enrollCfgs);
    }
    return true;
  }
  // 17
  if (starts(segs, {"policies", "authenticationMethodsPolicy"})) {
    // starts() has matched two segments, so segs[2] exists whenever n is not 2. An empty third
    // segment, as after a trailing slash, addresses the policy itself.
    if (method == "PATCH" && (n == 2 || segs[2].empty())) {
      merge(c.authMethods, body);
      simNoContent(w);
    } else if (method == "PATCH" && n >= 4 && segs[2] == "authenticationMethodConfigurations") {
      const auto list = c.authMethods.find("authenticationMethodConfigurations");
      if (list != c.authMethods.end() && list->is_array()) {
        // Ids are compared in lower case on both sides, so "fido2" finds "Fido2". Only `state` is
        // taken from the request; other members of the method stay as stored.
        const std::string id = toLower(segs[3]);
        for (Json& m : *list) {
          if (m.is_object() && toLower(textOf(m, "id")) == id)
            m["state"] = simMember(body, "state");
        }
      }
      simNoContent(w);
    } else {
      simJSON(w, 200, c.authMethods);
    }
    return true;
  }
  // 18
  if (starts(segs, {"policies", "adminConsentRequestPolicy"})) {
    if (method == "PUT" || method == "PATCH") {
      merge(c.adminConsent, body);
      simNoContent(w);
    } else {
      simJSON(w, 200, c.adminConsent);
    }
    return true;
  }
  // 19
  if (starts(segs, {"policies", "identitySecurityDefaultsEnforcementPolicy"})) {
    // A constant answer for each method; the stored settings are neither read nor changed.
    simJSON(w, 200, Json{{"id", "00000000-0000-0000-0000-000000000005"}, {"isEnabled", false}});
    return true;
  }
  // 20
  if (starts(segs, {"domains"})) {
    if (method == "PATCH" && n == 2) {
      const std::string id = toLower(segs[1]);
      for (Json& d : c.domains) {
        if (toLower(textOf(d, "id")) == id) merge(d, body);
      }
      simNoContent(w);
    } else {
      answerList(w, c.domains);
    }
    return true;
  }
  // 21
  if (starts(segs, {"admin", "sharepoint", "settings"})) {
    // A PATCH answers with the merged settings, where most other routes here send no content.
    if (method == "PATCH") merge(c.spo, body);
    simJSON(w, 200, c.spo);
    return true;
  }
  // 22
  if (method == "POST" && n == 2 && segs[0] == "deviceManagement" &&
      (segs[1] == "deviceConfigurations" || segs[1] == "deviceCompliancePolicies" ||
       segs[1] == "configurationPolicies")) {
    // Only creation is handled here; reading these three collections matches no route and ends in
    // false.
    createPolicy(sim, w, t, segs[1], body);
    return true;
  }
  // 23
  if (n >= 2 && segs[0] == "deviceAppManagement" &&
      (segs[1] == "iosManagedAppProtections" || segs[1] == "androidManagedAppProtections")) {
    appProtection(w, t, segs, method, body);
    return true;
  }
  // Nothing has been written to `w` on this path, so another handler can still answer.
  return false;
}

// Works on the name and not the device id: the lower-case device name becomes computerDnsName, and
// that is what a later call finds again.
void simMacDefenderOnboard(msSim& sim, simTenant& t) {
  for (const Json& d : t.Devices) {
    if (!toLower(js(d, "operatingSystem")).starts_with("mac")) continue;
    const std::string name = toLower(js(d, "deviceName"));
    bool known = false;
    // Machines are searched afresh for each device, including those added in this run, so two Macs
    // with the same name share one machine.
    for (const Json& m : t.Machines) known = known || js(m, "computerDnsName") == name;
    if (known) continue;
    const std::string bytes = randomBytes(8);
    uint64_t id = 0;
    // Turns the eight random bytes into a number that is printed as 40 hex digits: 24 zeros, then
    // 16 digits from the bytes. memcpy avoids reading the string's buffer through a pointer of
    // another type.
    std::memcpy(&id, bytes.data(), sizeof id);
    // A device without this id gives the machine an explicit null, so the member is present either
    // way.
    const auto entra = d.find("azureADDeviceId");
    t.Machines.push_back(Json{
        {"id", fmt::format("{:040x}", id)},
        {"computerDnsName", name},
        {"osPlatform", "macOS"},
        {"healthStatus", "Active"},
        {"riskScore", "None"},
        {"exposureLevel", "Low"},
        {"aadDeviceId", entra == d.end() ? Json(nullptr) : *entra},
        {"lastSeen", formatRFC3339(sim.now().truncateToSeconds())},
    });
  }
}

}  // namespace pelkar
