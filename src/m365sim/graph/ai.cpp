// AI governance: seeded once per tenant on its first Graph request or cmdlet, when it also gives
// the bakery its Copilot licence and the Microsoft 365 groups a visibility.

#include "m365sim/graph/ai.h"

#include "base/msgraph.h"
#include "m365sim/core/cfg.h"
#include "m365sim/core/demo_world.h"

namespace pelkar {

namespace {

// Used for both the subscription and the user's licence entry; the two must agree for the licence
// to be traced to its subscription.
constexpr std::string_view kCopilotSku = "639dec6b-bb19-468b-871c-c5c441c4b0cb";

Json label(std::string_view id, std::string_view name, int sensitivity) {
  return Json{{"id", id},
              {"name", name},
              {"displayName", name},
              {"isActive", true},
              {"sensitivity", sensitivity},
              {"isAppliable", true}};
}

Json principal(std::string_view id, std::string_view appId, std::string_view name,
               std::string_view publisher, std::string_view owner) {
  return Json{{"id", id},
              {"appId", appId},
              {"displayName", name},
              {"publisherName", publisher},
              {"appOwnerOrganizationId", owner}};
}

Json copilotSku() {
  Json plans = Json::array();
  // Each entry is spelled as std::pair so that all have one type, pair<const char*, const char*>,
  // which the braced list needs to be iterated.
  for (const auto& [id, name] :
       {std::pair{"3f30311c-6b1e-48a4-ab79-725b469da960", "M365_COPILOT_BUSINESS_CHAT"},
        std::pair{"a62f8878-de10-42f3-b68f-6149a25ceb97", "M365_COPILOT_APPS"},
        std::pair{"b95945de-b3bd-46db-8437-f2beb6ea2347", "M365_COPILOT_TEAMS"},
        std::pair{"931e4a88-a67f-48b5-814f-16a5f1e6028d", "M365_COPILOT_INTELLIGENT_SEARCH"}}) {
    plans.push_back(Json{{"servicePlanId", id},
                         {"servicePlanName", name},
                         {"provisioningStatus", "Success"},
                         {"appliesTo", "User"}});
  }
  // The counts are fixed, not computed: one unit of two is in use, which corresponds to the one
  // person whom licenceCopilot picks.
  return Json{{"skuId", kCopilotSku},
              {"skuPartNumber", "Microsoft_365_Copilot"},
              {"capabilityStatus", "Enabled"},
              {"consumedUnits", 1},
              {"appliesTo", "User"},
              {"prepaidUnits", {{"enabled", 2}, {"suspended", 0}, {"warning", 0}}},
              {"servicePlans", std::move(plans)}};
}

// The subscription serves as the marker that the work is done: if it is already there, neither it
// nor the user's licence is added again.
void licenceCopilot(simTenant& t) {
  for (const Json& s : t.Skus) {
    if (js(s, "skuPartNumber") == "Microsoft_365_Copilot") return;
  }
  t.Skus.push_back(copilotSku());
  // The "@" closes the name, so a key "eva" would match "eva@…" but not "evamaria@…".
  const std::string prefix = std::string(demo::kBakeryPeople[0].key) + "@";
  for (Json& u : t.Users) {
    if (!js(u, "userPrincipalName").starts_with(prefix)) continue;
    // Indexing creates a null member when there is none, and the next line turns that, or any
    // other non-list, into a list before the append.
    Json& list = u["assignedLicenses"];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"skuId", kCopilotSku}, {"disabledPlans", Json::array()}});
  }
}

// Touches just groups whose "groupTypes" contains "Unified" and whose visibility is missing or
// null; a value already set is kept. In the bakery "Verkauf" becomes "Public" and the rest
// "Private"; in other tenants all of them become "Private".
void groupVisibility(simTenant& t, bool bakery) {
  for (Json& g : t.Groups) {
    const auto types = g.find("groupTypes");
    if (types == g.end() || !types->is_array()) continue;
    bool unified = false;
    for (const Json& k : *types) unified = unified || k == Json("Unified");
    if (!unified || !g.value("visibility", Json()).is_null()) continue;
    g["visibility"] =
        bakery && g.value("displayName", Json()) == Json("Verkauf") ? "Public" : "Private";
  }
}

// Builds the starting state by tenant id and, besides returning it, changes the tenant's groups
// and, for the bakery, its subscriptions and users. The law firm gets labels, a policy and
// concealed reports. Other tenants keep the defaults for labels and policy, and all get the first
// two service principals.
simAI seedAI(simTenant& t) {
  const bool law = t.ID == demo::kLawFirm.tenantId;
  const bool bakery = t.ID == demo::kBakery.tenantId;
  simAI a;
  a.reportConcealed = law;
  if (law) {
    a.labels = {label("lbl-oeffentlich", "Öffentlich", 0), label("lbl-intern", "Intern", 1),
                label("lbl-vertraulich", "Vertraulich – Mandat", 2)};
    a.dlp = {Json{{"Name", "Mandatsdaten nicht in Copilot verarbeiten"},
                  {"Mode", "Enable"},
                  {"Enabled", true},
                  {"Workload", "Applications"},
                  {"Locations", Json::array({"Microsoft365Copilot"})}}};
  }
  a.servicePrincipals = {
      principal("sp-graph", "00000003-0000-0000-c000-000000000000", "Microsoft Graph",
                "Microsoft Services", "f8cdef31-a31e-4b4a-93e4-5f571e91255a"),
      principal("sp-pelkar", "simulator", "TOLVI Pelkar (Znuny)", demo::kProviderCompany, t.ID)};
  if (bakery) {
    a.servicePrincipals.push_back(principal("sp-chatgpt", "e0476654-c1d5-430b-ab80-70cbd947616a",
                                            "ChatGPT", "OpenAI",
                                            "a9a4e4c5-0000-4000-8000-0000000000aa"));
    licenceCopilot(t);
  }
  groupVisibility(t, bakery);
  return a;
}

}  // namespace

// Seeds on first use and returns the same object afterwards, so changes made by graphAI last as
// long as the configuration holds it. c.ai is set only after seedAI returns; seedAI and its
// helpers must therefore not call ai(), or they would recurse without end.
simAI& simTenant::ai() {
  simCfg& c = cfg();
  if (!c.ai) c.ai = std::make_shared<simAI>(seedAI(*this));
  return *c.ai;
}

bool graphAI(msSim&, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
             const Json& body) {
  // Fetched before the path is examined, because seeding changes groups, users and subscriptions
  // that other handlers serve. As graphAI stands first in the area table, even a first request for
  // "users" sees the licence.
  simAI& a = t.ai();
  const std::string& method = r.method();
  const size_t n = segs.size();
  if (method == "PATCH" && n == 2 && segs[0] == "groups") {
    for (Json& g : t.Groups) {
      const auto id = g.find("id");
      if (id == g.end() || *id != Json(segs[1])) continue;
      // Other members of the body are ignored without an error. A member sent as null is stored as
      // null, while an absent one leaves the group's value unchanged.
      for (const char* k : {"visibility", "displayName", "description"}) {
        const auto v = body.find(k);
        if (v != body.end()) g[k] = *v;
      }
      w.writeHeader(204);
      return true;
    }
    simError(w, 404, "Request_ResourceNotFound", "Group not found");
    return true;
  }
  // Any method but PATCH reads the setting, and longer paths below it are answered the same way.
  if (starts(segs, {"admin", "reportSettings"})) {
    if (method == "PATCH") {
      const auto v = body.find("displayConcealedNames");
      // Only the JSON value true switches concealment on; the text "true" or the number 1 switches
      // it off. Without the member the setting stays, and the answer is still 204.
      if (v != body.end()) a.reportConcealed = *v == Json(true);
      w.writeHeader(204);
    } else {
      simJSON(w, 200, Json{{"id", "reportSettings"}, {"displayConcealedNames", a.reportConcealed}});
    }
    return true;
  }
  if (starts(segs, {"security", "informationProtection", "sensitivityLabels"})) {
    simJSON(w, 200, Json{{"value", a.labels}});
    return true;
  }
  if (starts(segs, {"security", "dataDiscovery", "cloudAppDiscovery"})) {
    simJSON(w, 200, Json{{"value", Json::array()}});
    return true;
  }
  if (starts(segs, {"copilot", "admin", "catalog"})) {
    simError(w, 403, "Forbidden",
             "Customer must be a licensed for Agent 365 in order to use Agent 365 Graph APIs");
    return true;
  }
  // Takes just the plain collection; a single service principal or another method goes on to the
  // later handlers.
  if (method == "GET" && n == 1 && segs[0] == "servicePrincipals") {
    simList list;
    for (const Json& p : a.servicePrincipals) list.push_back(publicCopy(p));
    page(w, r, list, 100);
    return true;
  }
  return false;
}

// The state is fetched before the name is compared, so any cmdlet that reaches this handler seeds
// the tenant, even one it then declines by returning false.
bool exoAI(msSim&, ResponseWriter& w, simTenant& t, const std::string& cmdlet, const Json&) {
  simAI& a = t.ai();
  if (cmdlet != "Get-DlpCompliancePolicy") return false;
  simJSON(w, 200, Json{{"value", a.dlp}});
  return true;
}

}  // namespace pelkar
