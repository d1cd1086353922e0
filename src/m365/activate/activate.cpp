/*
 * Activates security baseline settings in a customer's Microsoft 365 tenant. A request is checked
 * and its customer data copied out of the store first; the slow Graph and Exchange calls then run
 * in a background job that takes the variants one by one. Each variant is looked up in a table of
 * actions filled by buildActivation, which has to run before the first activation. A failing
 * variant becomes a row in the answer and does not stop the others. What succeeded goes into the
 * customer's history, followed by a sync. The helpers in between are the building blocks for such
 * actions.
 */
#include "m365/activate/activate.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/client/client.h"
#include "m365/client/ms.h"
#include "m365/sync/sync.h"
#include "model/actors.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/long_requests.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// One budget for the whole job, not per variant: 300 seconds for all settings together.
constexpr auto kActivateLimit = std::chrono::seconds(300);
constexpr std::string_view kNotConnected = "Kunde nicht mit Microsoft 365 verbunden";
constexpr std::string_view kNoAction =
    "Für diese Einstellung ist keine automatische Aktivierung hinterlegt";

// Both globals are filled by buildActivation and handed out by reference without a lock, so they
// must not be rebuilt while activations run.
std::vector<std::string> gAdminRoles;
ActTable gTable;

// For variants turned down before anything was sent to the tenant; such a row has no platform,
// title or info, unlike attemptedRow.
Json refusedRow(const std::string& id, std::string error) {
  return Json{{"variant", id}, {"ok", false}, {"error", std::move(error)}};
}

// "error" is present only when the action reported one. "info" is always there and may be empty.
Json attemptedRow(const BaselineVariant& v, const ActResult& r) {
  Json row{{"variant", v.ID},
           {"platform", v.Platform},
           {"title", v.Title},
           {"ok", r.ok()},
           {"info", r.text}};
  if (r.error) row["error"] = *r.error;
  return row;
}

// The list of variant ids; null stays an empty request.
std::vector<std::string> variantList(const Json& body) {
  // The key is matched without regard to case. Order and duplicates are kept, so an id named twice
  // is attempted twice; a single non-text element refuses the whole request.
  const Json* v = findKeyFold(body, "variants");
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw ApiError(400, std::string(kBadRequest));
  for (const Json& id : *v) {
    if (!id.is_string()) throw ApiError(400, std::string(kBadRequest));
    out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

// Sends one Graph call under the job's context and tenant. The result is null when the client puts
// nothing into it, so callers read fields through js().
Json ActCall::graph(std::string_view method, std::string_view path, const Json* body) const {
  Json out;
  client.Do(ctx, tenant, method, graphUrl(path), body, &out);
  return out;
}

// Failures may be carried inside the result instead of thrown: call rethrow() before relying on
// the items, as ensureGroup does.
MsList ActCall::list(std::string_view path) const {
  return client.List(ctx, tenant, graphUrl(path));
}

Json ActCall::exo(std::string_view cmdlet, const Json& params) const {
  return client.EXO(ctx, tenant, cmdlet, &params);
}

const std::vector<std::string>& adminRoleIDs() {
  return gAdminRoles;
}

const ActTable& activationTable() {
  return gTable;
}

// Until this has run, the table is empty and activateVariant answers kNoAction for every variant.
void buildActivation() {
  gAdminRoles = {"62e90394-69f5-4237-9190-012177145e10", "e8611ab8-c189-46e8-94e1-60213ab1f814",
                 "194ae4cb-b126-40b2-bd5b-6091b380977d", "29232cdf-9323-42fd-ade2-1d097af3e4de",
                 "f28a1f50-f6e7-4571-818b-6a12f2af6b6c", "fe930be7-5e62-47db-91af-98c3a49a38b1",
                 "729827e3-9c14-49f7-bb1b-9608f156bbb8", "b1be1c3e-b65d-4f19-8427-f6fa0d97feb9",
                 "b0f54661-2d74-4c50-afa3-1ec803f12efe", "9b895d92-2cd3-44c7-9d02-a6ac2d5ea5c3",
                 "158c047a-c907-4556-b7ef-446551a6b5f7", "c4e39bd9-1100-46d3-8c65-fb160da0071f",
                 "3a2c62db-5318-420d-8d74-23affee5d9d5"};
  // Filled locally and moved in at the end, so an exception from one of the add functions leaves
  // the previous table in place.
  ActTable t;
  addIntuneActions(t);
  addAppActions(t);
  addCAActions(t);
  addEntraActions(t);
  addExoActions(t);
  gTable = std::move(t);
}

// Prepares the call data every action shares, then runs the one registered for the variant.
// Exceptions from the action become the result's error, so actions may simply throw. A variant
// missing from the table is reported the same way.
ActResult activateVariant(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                          const BaselineReq& r, const BaselineVariant& v, const std::string& mode,
                          const std::string& group, const std::vector<std::string>& mailboxes,
                          const actExtra& facts) {
  const auto it = gTable.find(v.ID);
  if (it == gTable.end()) return ActResult{{}, std::string(kNoAction), {}};
  ActCall a{ctx, client, tenant, r, v, mode, group, mailboxes, facts, {}, {}, {}};
  a.name = blPolicyName(r, v);
  a.desc = "Angelegt von Pelkar (Sicherheits-Baseline): " + r.Desc;
  // Device compliance as a condition locks out whoever has no managed device yet, so it is
  // only enforced when asked for explicitly.
  a.caState = mode == "report" || (v.ID == "ca-device" && mode != "on") ? std::string(kCAReport)
                                                                        : std::string(kCAOn);
  try {
    return it->second(a);
  } catch (const std::exception& e) {
    return ActResult{{}, std::string(e.what()), {}};
  }
}

// An empty group means every device of the tenant, not no assignment, so a caller that needs a
// group has to check for it beforehand.
Json assignTarget(const std::string& group) {
  if (group.empty()) return Json{{"@odata.type", "#microsoft.graph.allDevicesAssignmentTarget"}};
  return Json{{"@odata.type", "#microsoft.graph.groupAssignmentTarget"}, {"groupId", group}};
}

// Two calls: create the policy, then assign it by the id Graph returned. A failed creation throws
// to the caller. `settings` is taken by value because name and description are written into it.
ActResult createAndAssign(const ActCall& a, std::string_view base, std::string_view collection,
                          Json settings) {
  settings["displayName"] = a.name;
  settings["description"] = a.desc;
  const std::string coll = fmt::format("{}/deviceManagement/{}", base, collection);
  const Json made = a.graph("POST", coll, &settings);
  const Json assign{{"assignments", Json::array({Json{{"target", assignTarget(a.group)}}})}};
  // The policy already exists at this point, so a failed assignment is told in the text rather
  // than as an error; the text is what shows that the second step is still open.
  try {
    a.graph("POST", coll + "/" + pathEscape(js(made, "id")) + "/assign", &assign);
  } catch (const std::exception& e) {
    return ActResult{"Angelegt, aber nicht zugewiesen: " + std::string(e.what()), {}, {}};
  }
  return ActResult{"Intune-Richtlinie „" + a.name + "“ angelegt und zugewiesen", {}, {}};
}

// For settings changed by a single call. The text is kept even on failure, so the row can show
// both what was attempted and why it failed.
ActResult actSetting(const ActCall& a, std::string_view method, std::string_view path,
                     const Json& body, std::string text) {
  try {
    a.graph(method, path, &body);
  } catch (const std::exception& e) {
    return ActResult{std::move(text), std::string(e.what()), {}};
  }
  return ActResult{std::move(text), {}, {}};
}

// Reduces a name to lower-case ASCII letters, digits and single hyphens. A run of other characters
// becomes one hyphen, and none is put at the start or end: "App-Schutz (iOS)" gives
// "app-schutz-ios". A name without any ASCII letter or digit gives an empty string.
std::string groupNickname(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : toLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// Finds a group by its exact display name or creates it; the flag in the result tells whether it
// was created. An existing group is returned as it is: description and rule apply to a new one
// only. A non-empty rule makes the new group dynamic.
GroupRef ensureGroup(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
                     const std::string& name, const std::string& desc, const std::string& rule) {
  const MsList groups = client.List(ctx, tenant, graphUrl("/v1.0/groups?$select=id,displayName"));
  // Without this, a listing that failed would look like "no such group" and a second group of the
  // same name would be created.
  groups.rethrow();
  if (groups.items.is_array()) {
    for (const Json& g : groups.items) {
      if (js(g, "displayName") == name) return GroupRef{js(g, "id"), false};
    }
  }
  Json body{{"displayName", name},
            {"description", desc},
            {"mailEnabled", false},
            {"mailNickname", groupNickname(name)},
            {"securityEnabled", true}};
  if (!rule.empty()) {
    body["groupTypes"] = Json::array({"DynamicMembership"});
    body["membershipRule"] = rule;
    body["membershipRuleProcessingState"] = "On";
  }
  Json made;
  client.Do(ctx, tenant, "POST", graphUrl("/v1.0/groups"), &body, &made);
  return GroupRef{js(made, "id"), true};
}

// Brings a policy already found in `existing` to the wanted state. False means no policy has that
// name and the caller still has to create one; true means it has the state now, whether or not a
// call was needed. Only the state is patched, so the policy's other settings stay as they are in
// the tenant. The first match by name decides.
bool upsertCA(const CancelCtx& ctx, MSClient& client, const std::string& tenant,
              const std::string& name, std::string_view state, const Json& existing) {
  if (!existing.is_array()) return false;
  for (const Json& p : existing) {
    if (js(p, "displayName") != name) continue;
    if (js(p, "state") == state) return true;
    const Json body{{"state", state}};
    client.Do(ctx, tenant, "PATCH",
              graphUrl("/v1.0/identity/conditionalAccess/policies/" + pathEscape(js(p, "id"))),
              &body);
    return true;
  }
  return false;
}

void requireActivator(const Perm& p) {
  if (!p.Profiles.contains("admin") && !p.Profiles.contains("advop")) {
    throw ApiError(403, std::string(kForbidden));
  }
}

Json activationBody(const Request& q) {
  return readBodyObject(q);
}

// Absent and null both give "", while a number, list or object is refused with 400 instead of
// being taken as empty.
std::string bodyString(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw ApiError(400, std::string(kBadRequest));
  return v->get<std::string>();
}

// Returns "", "report" or "on". Empty is kept apart from "on" because activateVariant treats them
// differently for "ca-device".
std::string activationMode(const Json& body) {
  std::string mode = bodyString(body, "mode");
  // Any other word would be read as something nobody asked for: a state of the policies the
  // console cannot show and no label in the history.
  if (!mode.empty() && mode != "report" && mode != "on") {
    throw ApiError(400, std::string(kBadRequest));
  }
  return mode;
}

// Copies everything the job needs out of the transaction, since no store object may be used after
// it ends. Mailboxes of other customers and those marked "m365Removed" are left out.
ActTarget readActTarget(const Tx& tx, const std::string& orgID, const Perm& p) {
  ActTarget t;
  const Obj* org = tx.Get(orgID);
  if (org && !org->Deleted && org->Class == "Organisation" && p.SeesOrg(org->ID)) {
    t.orgID = org->ID;
    t.tenant = org->S("tenantId");
    t.name = org->S("displayName");
    for (const Obj* m : tx.Live("Mailbox")) {
      if (m->R1("org") != org->ID || m->B("m365Removed")) continue;
      t.mailboxes.push_back(m->S("address"));
    }
    t.facts = actExtraFor(tx, *org);
  }
  // Also catches an unknown, deleted or invisible customer: the block above is skipped, the tenant
  // stays empty and the answer is the same 400.
  if (t.tenant.empty()) throw ApiError(400, std::string(kNotConnected));
  return t;
}

std::string actListEntry(const BaselineReq& r, const BaselineVariant& v) {
  return r.Title + " (" + v.Platform + ")";
}

// Rights, body and customer are checked before the job starts, so those refusals are answered
// directly. From then on problems are reported per variant, in rows that follow the order of the
// request.
void hPoliciesActivate(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireActivator(p);
  const Json body = activationBody(q);
  const std::string orgID = bodyString(body, "org");
  const std::vector<std::string> ids = variantList(body);
  const std::string mode = activationMode(body);
  const std::string group = bodyString(body, "group");
  ActTarget t = app.store().Read([&](const Tx& tx) { return readActTarget(tx, orgID, p); });

  const Actor actor{p.UserID, p.Name};
  answerAsJob(
      app, w, p, "policy-activation",
      [&app, t = std::move(t), ids, mode, group, actor](WorkContext& c) {
        // The limit counts from the job's start and covers the closing sync too.
        const CancelCtx ctx = CancelCtx(c.stopToken()).withTimeout(kActivateLimit);
        MSClient& client = ms(app);
        Json rows = Json::array();
        std::vector<std::string> done;
        size_t n = 0;
        for (const std::string& id : ids) {
          c.progress(fmt::format("Einstellung {} von {}", ++n, ids.size()));
          const BaselineReq* r = blReqOfVariant(id);
          const auto vit = baselineByVariant().find(id);
          // Both lookups must succeed, as the iterator is dereferenced below.
          if (!r || vit == baselineByVariant().end()) {
            rows.push_back(refusedRow(id, "unbekannt"));
            continue;
          }
          const BaselineVariant& v = *vit->second;
          if (!v.Auto) {
            rows.push_back(refusedRow(
                id, "Nicht automatisch aktivierbar – " + (v.Note.empty() ? v.Path : v.Note)));
            continue;
          }
          if (v.Group && group.empty()) {
            rows.push_back(refusedRow(id, "Für App-Schutz bitte eine Gruppe wählen"));
            continue;
          }
          ActResult res;
          // Handled here and not through the table, since it needs the App, the customer's id and
          // the actor, which activateVariant does not receive. It has its own catch for the same
          // reason: one failure must not end the loop.
          if (id == "breakglass") {
            try {
              const GroupRef g = ensureGroup(ctx, client, t.tenant, std::string(kBgGroupName),
                                             std::string(kBgGroupDesc), {});
              res.text = ensureBreakglass(app, ctx, client, t.tenant, t.orgID, g.id, actor);
            } catch (const std::exception& e) {
              res.error = e.what();
            }
          } else {
            res = activateVariant(ctx, client, t.tenant, *r, v, mode, group, t.mailboxes, t.facts);
          }
          rows.push_back(attemptedRow(v, res));
          if (res.ok()) done.push_back(actListEntry(*r, v) + res.histNote);
        }

        // With nothing activated there is neither a history entry nor a sync. Two successes give
        // one entry, with the settings joined by "; ".
        if (!done.empty()) {
          const std::string label = mode == "report" ? "Nur Bericht" : "aktiv";
          std::string list;
          for (const std::string& d : done) list += (list.empty() ? "" : "; ") + d;
          app.store().Write([&](Tx& tx) {
            Obj* o = tx.Mut(t.orgID);
            // The customer may have been deleted while the job ran; then the entry is dropped.
            if (!o || o->Deleted) return;
            addHist(tx, *o, actor, "Sicherheitsrichtlinien aktiviert (" + label + "): " + list, {});
          });
          try {
            SyncOrg(app, ctx, t.orgID);
          } catch (const std::exception&) {
            // A sync that fails or runs already changes nothing of what was activated.
          }
        }
        return JobAnswer{200, Json{{"org", t.name},
                                   {"results", rows.empty() ? Json(nullptr) : std::move(rows)}}};
      });
}

void activateRoutes(Routes& r) {
  App& app = r.app();
  r.console("POST /api/policies/activate", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hPoliciesActivate(app, w, q, p);
  });
  r.console(
      "POST /api/policies/activate-all",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hPoliciesActivateAll(app, w, q, p); });
}

}  // namespace pelkar
