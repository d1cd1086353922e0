// Groups and their members, the directory roles, the registration and risk reports, and the
// Entra device, sign-in and app-protection lists of the Graph dispatcher.

#include <fmt/format.h>

#include <algorithm>

#include "base/msgraph.h"
#include "m365sim/core/cfg.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/core/rng.h"
#include "m365sim/graph/directory.h"

namespace pelkar {

namespace {

// Sent as `roleTemplateId` of the first role in graphDirectoryRoles; the helpdesk role there
// carries no template id.
constexpr std::string_view kGlobalAdminTemplate = "62e90394-69f5-4237-9190-012177145e10";

// Shapes a stored user as a directory object. The `@odata.type` tag is what tells it apart from
// the device entries memberList builds.
Json userForm(const Json& u) {
  return Json{{"@odata.type", "#microsoft.graph.user"},
              {"id", simMember(u, "id")},
              {"displayName", simMember(u, "displayName")},
              {"userPrincipalName", simMember(u, "userPrincipalName")}};
}

// Members are worked out on each read, rule first and stored `_members` second. A rule containing
// "user." selects enabled accounts, whatever condition follows it; another non-empty rule selects
// Windows devices; an empty rule leaves just the stored ids. Disabling a user therefore changes a
// dynamic group without any write to it.
Json memberList(const simTenant& t, const Json& g) {
  Json out = Json::array();
  const std::string rule = js(g, "membershipRule");
  if (rule.find("user.") != std::string::npos) {
    for (const Json& u : t.Users) {
      // The type test has to come before get<bool>, which throws on another JSON type. An account
      // whose flag is missing or not a boolean counts as disabled here.
      const auto on = u.find("accountEnabled");
      if (on != u.end() && on->is_boolean() && on->get<bool>()) out.push_back(userForm(u));
    }
  } else if (!rule.empty()) {
    // Only the one seeded device rule exists; every other rule is read as it.
    for (const Json& d : t.Devices) {
      if (js(d, "operatingSystem") != "Windows") continue;
      // The member id is the device's azureADDeviceId, not the `id` by which the managed-device
      // routes find the same device.
      out.push_back(Json{{"@odata.type", "#microsoft.graph.device"},
                         {"id", simMember(d, "azureADDeviceId")},
                         {"displayName", simMember(d, "deviceName")}});
    }
  }
  if (const auto m = g.find("_members"); m != g.end() && m->is_array()) {
    for (const Json& e : *m) {
      // js reads a field of an object, so the bare array element is wrapped under "v" to be read
      // the same way.
      const std::string id = js(Json{{"v", e}}, "v");
      // Break-glass accounts are not in `Users`, so they are recognised by their "bg-" prefix
      // instead. An id that matches neither way is left out of the answer but stays in `_members`.
      if (const Json* u = t.user(id)) {
        out.push_back(userForm(*u));
      } else if (id.starts_with("bg-")) {
        out.push_back(Json{
            {"@odata.type", "#microsoft.graph.user"}, {"id", id}, {"displayName", "Notfallkonto"}});
      }
    }
  }
  return out;
}

// Copies a fixed set of keys from the body; whatever else the client sends is dropped, apart from
// mailNickname, which only feeds the mail address.
void createGroup(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  simRand rng = simRand::fromClock(2);
  Json g = Json::object();
  g["id"] = gid(rng);
  for (std::string_view key :
       {"displayName", "description", "securityEnabled", "mailEnabled", "membershipRule"}) {
    g[std::string(key)] = simMember(body, key);
  }
  const Json types = simMember(body, "groupTypes");
  // A null groupTypes is stored as an empty array, so later reads find a list.
  g["groupTypes"] = types.is_null() ? Json::array() : types;
  const Json mailOn = simMember(body, "mailEnabled");
  g["mail"] = mailOn.is_boolean() && mailOn.get<bool>()
                  ? Json(js(body, "mailNickname") + "@" + t.Domain)
                  : Json(nullptr);
  g["createdDateTime"] = formatRFC3339(sim.now());
  // Starts empty whatever the body holds; ids are added later through the `$ref` request in
  // members().
  g["_members"] = Json::array();
  t.Groups.push_back(g);
  simJSON(w, 201, publicCopy(g));
}

// Expects at least three segments, with the group id in segs[1]; graphGroups checks the count
// before calling. The group is looked up before the method is considered, so an unknown group
// gives 404 for reads and writes alike.
void members(ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
             const simSegments& segs, const Json& body) {
  const auto g = std::find_if(t.Groups.begin(), t.Groups.end(),
                              [&segs](const Json& x) { return js(x, "id") == segs[1]; });
  if (g == t.Groups.end()) return simError(w, 404, "Request_ResourceNotFound", "Group not found");
  if (r.method() == "GET") return simJSON(w, 200, Json{{"value", memberList(t, *g)}});
  // Reads are answered above this test because dynamic groups may be listed, just not edited. Any
  // non-empty rule makes a group dynamic here.
  if (!js(*g, "membershipRule").empty()) {
    return simError(w, 400, "Request_BadRequest",
                    "Insufficient privileges to complete the operation. Mitglieder dynamischer "
                    "Gruppen können nicht manuell geändert werden.");
  }
  Json& list = (*g)["_members"];
  // operator[] creates a null entry when the key is missing, so the list is put into array form
  // before the code below searches and appends to it.
  if (!list.is_array()) list = Json::array();
  if (r.method() == "POST" && segs.size() >= 4 && segs[3] == "$ref") {
    const std::string ref = js(body, "@odata.id");
    // Keeps the text after the last slash: "directoryObjects/abc" gives "abc". Without a slash
    // rfind returns npos, and adding 1 wraps to 0, so the whole string is taken as the id.
    const std::string id = ref.substr(ref.rfind('/') + 1);
    if (std::find(list.begin(), list.end(), Json(id)) != list.end()) {
      return simError(w, 400, "Request_BadRequest",
                      "One or more added object references already exist for the following "
                      "modified properties: 'members'.");
    }
    list.push_back(id);
    return w.writeHeader(204);
  }
  if (r.method() == "DELETE" && segs.size() == 5) {
    // segs[3] is the member id, as in groups/g1/members/u1/$ref. Rebuilding the list drops each
    // match; an id that is not listed leaves the members as they were and is still answered with
    // 204.
    Json kept = Json::array();
    for (Json& e : list) {
      if (!(e.is_string() && e == segs[3])) kept.push_back(std::move(e));
    }
    list = std::move(kept);
    return w.writeHeader(204);
  }
  // Anything else would report success for work not done.
  simNotSimulated(w, r, path);
}

// Derives the report row from the user's entry in t.Auth. Method types outside the three tested
// below add nothing, so a user who has only such methods counts as unregistered. With one phone
// method and sspr false, the MFA flags are true and the SSPR flags false.
Json registration(const Json& u, const simTenant& t, bool sspr) {
  Json methods = Json::array();
  if (const auto a = t.Auth.find(js(u, "id")); a != t.Auth.end()) {
    for (const Json& m : a->second) {
      const std::string type = js(m, "@odata.type");
      if (type.find("microsoftAuthenticator") != std::string::npos) {
        methods.push_back("microsoftAuthenticatorPush");
      } else if (type.find("phone") != std::string::npos) {
        methods.push_back("mobilePhone");
      } else if (type.find("fido2") != std::string::npos) {
        methods.push_back("fido2SecurityKey");
      }
    }
  }
  // Taken before the array is moved into the result, since a moved-from array can no longer be
  // asked whether it was empty.
  const bool registered = !methods.empty();
  return Json{{"id", simMember(u, "id")},
              {"userPrincipalName", simMember(u, "userPrincipalName")},
              {"userType", "member"},
              {"isMfaRegistered", registered},
              {"isMfaCapable", registered},
              {"methodsRegistered", std::move(methods)},
              {"isAdmin", false},
              {"isSsprEnabled", sspr},
              {"isSsprRegistered", registered && sspr},
              {"isSsprCapable", registered && sspr}};
}

// Writes the whole list in one answer; publicPage is the variant for lists served in pages.
void publicList(ResponseWriter& w, const simList& list) {
  Json out = Json::array();
  for (const Json& e : list) out.push_back(publicCopy(e));
  simJSON(w, 200, Json{{"value", std::move(out)}});
}

void publicPage(ResponseWriter& w, const Request& r, const simList& list, size_t size) {
  page(w, r, list.size(), size, [&list](size_t i) { return publicCopy(list[i]); });
}

}  // namespace

// Ids count from 0 while names and sign-in names count from 1: the first account ends in "-0" but
// is "Notfallkonto 1" with "notfall1@". The "bg-" prefix must stay in step with the test in
// memberList.
simList simBreakGlass(const simTenant& t) {
  int n = 0;
  if (t.ID == demo::kLawFirm.tenantId) n = 2;
  if (t.ID == demo::kBakery.tenantId) n = 1;
  simList out;
  for (int k = 1; k <= n; ++k) {
    out.push_back(Json{
        {"id", fmt::format("bg-{}-{}", t.ID.substr(0, 8), k - 1)},
        {"displayName", fmt::format("Notfallkonto {}", k)},
        {"userPrincipalName", fmt::format("notfall{}@{}", k, simInitialDomain(t))},
    });
  }
  return out;
}

// A single segment addresses the collection, and three or more need "members" in third place. A
// path that names just one group therefore ends in the fallback.
void graphGroups(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                 const simSegments& segs, const Json& body) {
  if (segs.size() == 1 && r.method() == "GET") return publicPage(w, r, t.Groups, 50);
  if (segs.size() == 1 && r.method() == "POST") return createGroup(sim, w, t, body);
  if (segs.size() >= 3 && segs[2] == "members") return members(w, r, t, path, segs, body);
  simNotSimulated(w, r, path);
}

void graphDirectoryRoles(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                         const simSegments&, const Json&) {
  simCfg& c = t.cfg();
  Json ga = Json::array();
  // The first two users hold the role permanently unless marked as PIM-eligible. The bound is on
  // the index, so a skipped user is not replaced by the third: if user 0 is eligible, only user 1
  // is listed.
  for (size_t i = 0; i < t.Users.size() && i < 2; ++i) {
    const Json& u = t.Users[i];
    const auto eligible = c.pimEligible.find(js(u, "id"));
    if (eligible != c.pimEligible.end() && eligible->second) continue;
    ga.push_back(Json{{"id", js(u, "id")},
                      {"displayName", js(u, "displayName")},
                      {"userPrincipalName", js(u, "userPrincipalName")}});
  }
  // Order in the answer is users, then break-glass accounts, then the configured extras.
  for (Json& b : simBreakGlass(t)) ga.push_back(std::move(b));
  for (const Json& e : c.extraGA) ga.push_back(e);
  simJSON(w, 200,
          Json{{"value", Json::array({Json{{"id", "role-ga"},
                                           {"displayName", "Global Administrator"},
                                           {"roleTemplateId", kGlobalAdminTemplate},
                                           {"members", std::move(ga)}},
                                      Json{{"id", "role-ha"},
                                           {"displayName", "Helpdesk Administrator"},
                                           {"members", Json::array()}}})}});
}

void graphReports(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                  const simSegments& segs, const Json&) {
  // The size test comes first so that segs[2] is not read beyond the end of a short path.
  if (segs.size() < 3 || segs[2] != "userRegistrationDetails") {
    return simNotSimulated(w, r, path);
  }
  const bool sspr = t.cfg().sspr;
  page(w, r, t.Users.size(), 50, [&](size_t i) { return registration(t.Users[i], t, sspr); });
}

void graphRiskyUsers(msSim& sim, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                     const simSegments&, const Json&) {
  Json out = Json::array();
  // At most one risky user is reported, the first of the tenant, and only in these two tenants.
  // Disabling that account empties the list on the next read.
  const bool watched = t.ID == demo::kBakery.tenantId || t.ID == demo::kPractice.tenantId;
  if (watched && !t.Users.empty()) {
    const Json& u = t.Users.front();
    const auto on = u.find("accountEnabled");
    if (on != u.end() && on->is_boolean() && on->get<bool>()) {
      out.push_back(Json{
          {"id", js(u, "id")},
          {"userPrincipalName", js(u, "userPrincipalName")},
          {"userDisplayName", js(u, "displayName")},
          {"riskLevel", "medium"},
          {"riskState", "atRisk"},
          {"riskDetail", "unfamiliarFeatures"},
          {"riskLastUpdatedDateTime", formatRFC3339(Time::fromUnix(sim.now().sec - 8 * 3600))}});
    }
  }
  simJSON(w, 200, Json{{"value", std::move(out)}});
}

void graphEntraDevices(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                       const simSegments& segs, const Json&) {
  if (segs.size() != 1) return simNotSimulated(w, r, path);
  publicPage(w, r, t.EntraDevices, 100);
}

void graphSignIns(msSim&, ResponseWriter& w, Request& r, simTenant& t, const std::string&,
                  const simSegments&, const Json&) {
  publicPage(w, r, t.SignIns, 500);
}

void graphAppRegistrations(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                           const simSegments&, const Json&) {
  publicList(w, t.AppRegs);
}

void graphAppPolicies(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                      const simSegments&, const Json&) {
  publicList(w, t.AppPolicies);
}

}  // namespace pelkar
