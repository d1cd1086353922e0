/*
 * Answers the console's baseline requests as JSON, for the customers the caller may see. Both GET
 * handlers here start from connectedCustomers and read states and scores in one read transaction,
 * so the figures of an answer belong together; the JSON is written after that transaction.
 * hPoliciesConfirm checks role, body and variant ids first and then changes "baselineManual" and
 * the history in one write transaction. blManualOverlay later lays those entries over the synced
 * states, so their shape is shared with state.cpp.
 */
#include "m365/baseline/routes.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/script.h"
#include "m365/baseline/state.h"
#include "m365/sync/readers.h"
#include "model/actors.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";

// The customers a caller may work on: live organisations with a tenant, seen by the caller,
// in store order.
std::vector<const Obj*> connectedCustomers(const Tx& tx, const Perm& p) {
  return tx.LiveWhere("Organisation",
                      [&p](const Obj& o) { return !o.S("tenantId").empty() && p.SeesOrg(o.ID); });
}

// An empty list goes out as null instead of [], so a reader of "orgs", "groups", "customers" or
// "help" must accept null.
Json orNull(Json list) {
  return list.empty() ? Json(nullptr) : std::move(list);
}

Json variantJson(const BaselineReq& r, const BaselineVariant& v, const Json& status,
                 const std::map<std::string, Json, std::less<>>& help) {
  Json h = Json::array();
  for (const std::string& key : v.Help) {
    // A help key that no live article carries is dropped without a trace; when none is left,
    // "help" becomes null.
    if (const auto it = help.find(key); it != help.end()) h.push_back(it->second);
  }
  return Json{{"id", v.ID},
              {"platform", v.Platform},
              {"title", v.Title},
              {"path", v.Path},
              {"perm", v.Perm},
              {"license", v.License},
              {"auto", v.Auto},
              {"ca", v.CA},
              {"note", v.Note},
              {"group", v.Group},
              {"status", status},
              {"policyName", blPolicyName(r, v)},
              {"manual", v.Manual},
              {"impact", v.Impact},
              {"cmd", v.Cmd},
              {"help", orNull(std::move(h))},
              {"phase", blPhase(r, v)}};
}

}  // namespace

std::map<std::string, Json, std::less<>> helpArticleIndex(const Tx& tx) {
  std::map<std::string, Json, std::less<>> out;
  for (const Obj* a : tx.Live("KnowledgeArticle")) {
    const std::string key = a->S("helpKey");
    // Articles without a help key would otherwise all share the empty key.
    if (key.empty()) continue;
    out[key] = Json{
        {"key", key}, {"id", a->ID}, {"title", a->S("title")}, {"displayId", a->S("displayId")}};
  }
  return out;
}

actExtra actExtraFor(const Tx& tx, const Obj& org) {
  actExtra x;
  for (const Obj* m : tx.Live("Mailbox")) {
    // What remains are shared mailboxes of this customer that still exist in the tenant.
    if (m->R1("org") != org.ID || m->B("m365Removed") || m->S("mbxType") != "SharedMailbox") {
      continue;
    }
    const std::string exo = m->S("exoId");
    if (exo.empty()) continue;
    // The mailbox itself does not say whether sign-in is possible; that stands on the object its
    // "owner" refers to. A mailbox without a resolvable owner is left out.
    const Obj* owner = tx.Get(m->R1("owner"));
    if (owner && owner->B("accountEnabled")) x.Shared.push_back(exo);
  }
  x.Notify = tx.SettingStr("supportMailbox", "");
  x.OrgName = org.S("displayName");
  x.Domain = org.S("tenantDomain");
  return x;
}

void hPolicies(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string want = q.query("org");
  const bool asked = !want.empty();
  Json out = Json::object();
  app.store().Read([&](const Tx& tx) {
    const std::vector<const Obj*> orgs = connectedCustomers(tx, p);
    Json list = Json::array();
    // A sorted copy for the selection list; `orgs` keeps the store order, from which the default
    // customer is taken below.
    std::vector<const Obj*> byName = orgs;
    std::stable_sort(byName.begin(), byName.end(), [](const Obj* a, const Obj* b) {
      return a->S("displayName") < b->S("displayName");
    });
    for (const Obj* o : byName) list.push_back(Json{{"id", o->ID}, {"name", o->S("displayName")}});
    out["orgs"] = orNull(std::move(list));

    const Obj* sel = nullptr;
    // A requested id must be among the caller's connected customers. One that is not selects
    // nobody rather than falling back to the first, so the console never shows another customer
    // than the one asked for.
    if (asked) {
      for (const Obj* o : orgs) {
        if (o->ID == want) sel = o;
      }
    } else if (!orgs.empty()) {
      sel = orgs.front();
    }

    const auto help = helpArticleIndex(tx);
    // Stands in as the status of every variant when no customer is selected, so the catalogue can
    // still be shown.
    const Json none = {{"ok", false}, {"known", false}, {"detail", "Kein Kunde ausgewählt"}};
    Json reqs = Json::array();
    for (const BaselineReq& r : baselineCatalog()) {
      Json vs = Json::array();
      for (const BaselineVariant& v : r.Variants) {
        vs.push_back(variantJson(r, v, sel ? Json(blGet(tx, *sel, v.ID)) : none, help));
      }
      reqs.push_back(Json{{"id", r.ID},
                          {"area", r.Area},
                          {"title", r.Title},
                          {"desc", r.Desc},
                          {"severity", r.Sev},
                          {"maps", r.Maps},
                          {"variants", std::move(vs)},
                          {"level", blLevel(r.ID)}});
    }
    out["requirements"] = std::move(reqs);
    // Without a customer the answer ends here: it holds "orgs" and "requirements", and the keys
    // below are absent, not null.
    if (!sel) return;
    out["score"] = baselineScore(tx, *sel);
    out["org"] = sel->ID;
    out["orgName"] = sel->S("displayName");
    out["lastSync"] = sel->S("m365LastSync");
    out["platforms"] = propOrNull(*sel, "platforms");
    Json groups = Json::array();
    for (const Obj* g : tx.Live("EntraGroup")) {
      if (g->R1("org") != sel->ID || g->B("m365Removed") || g->S("groupKind") == "distribution") {
        continue;
      }
      groups.push_back(Json{{"id", g->S("entraId")}, {"name", g->S("displayName")}});
    }
    out["groups"] = orNull(std::move(groups));
  });
  writeJSON(w, out);
}

void hPoliciesOverview(App& app, ResponseWriter& w, Request&, const Perm& p) {
  struct Row {
    int64_t pct;
    Json entry;
  };
  std::vector<Row> rows;
  app.store().Read([&](const Tx& tx) {
    for (const Obj* o : connectedCustomers(tx, p)) {
      Json score = baselineScore(tx, *o);
      // Read before the score is moved into the entry, because the sort below needs the number on
      // its own.
      const int64_t pct = score["pct"].get<int64_t>();
      rows.push_back({pct, Json{{"id", o->ID},
                                {"name", o->S("displayName")},
                                {"lastSync", o->S("m365LastSync")},
                                {"platforms", propOrNull(*o, "platforms")},
                                {"score", std::move(score)}}});
    }
  });
  // Lowest score first; customers with equal scores keep the store order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.pct < b.pct; });
  Json list = Json::array();
  for (Row& r : rows) list.push_back(std::move(r.entry));
  writeJSON(w, Json{{"customers", orNull(std::move(list))}});
}

void hPoliciesConfirm(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  // Seeing a customer is not enough to confirm: one of these two profiles is required, and this is
  // settled before the body is read.
  if (!p.Profiles.contains("admin") && !p.Profiles.contains("advop")) {
    throw ApiError(403, std::string(kForbidden));
  }
  Json body;
  try {
    body = readJSON(q);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  // A missing key and a value of the wrong type both read as empty, so a bad "org" ends in the 404
  // below and not in a 400.
  auto text = [&](std::string_view key) -> std::string {
    const Json* v = body.is_object() ? findKeyFold(body, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // Anything but a JSON true counts as false. A request without "ok" is therefore recorded as
  // checked and not in place.
  auto flag = [&](std::string_view key) {
    const Json* v = body.is_object() ? findKeyFold(body, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
  };
  std::vector<std::string> ids;
  // "variants" may be absent or null, but if given it must be an array of strings; a single wrong
  // element rejects the whole request.
  if (const Json* list = body.is_object() ? findKeyFold(body, "variants") : nullptr;
      list && !list->is_null()) {
    if (!list->is_array()) throw ApiError(400, std::string(kBadRequest));
    for (const Json& id : *list) {
      if (!id.is_string()) throw ApiError(400, std::string(kBadRequest));
      ids.push_back(id.get<std::string>());
    }
  }
  // The single "variant" is added to the list, so a request may use either form or both.
  if (const std::string one = text("variant"); !one.empty()) ids.push_back(one);
  if (ids.empty()) throw ApiError(400, std::string(kBadRequest));
  // Unknown ids are refused before the transaction starts, so nothing is stored for part of a
  // list, and the unchecked find() below relies on this.
  for (const std::string& id : ids) {
    if (!baselineByVariant().contains(id)) throw ApiError(400, std::string(kBadRequest));
  }
  const std::string orgID = text("org");
  const bool ok = flag("ok");
  const bool clear = flag("clear");
  const std::string note(trimSpace(text("note")));
  const Actor actor{p.UserID, p.Name};

  app.store().Write([&](Tx& tx) {
    const Obj* found = tx.Get(orgID);
    // Missing, deleted, of another class and not visible all give the same 404, so the answer does
    // not reveal that an id exists.
    if (!found || found->Deleted || found->Class != "Organisation" || !p.SeesOrg(found->ID)) {
      throw ApiError(404, std::string(kNoCustomer));
    }
    Obj* org = tx.Mut(found);
    // Works on a copy that is put back once after the loop. A property that is absent or not an
    // object starts as an empty one.
    Json manual = org->P.contains("baselineManual") && org->P["baselineManual"].is_object()
                      ? org->P["baselineManual"]
                      : Json::object();
    for (const std::string& id : ids) {
      const BaselineVariant& v = *baselineByVariant().find(id)->second;
      // "clear" takes precedence over "ok" and "note". Clearing a variant that has no confirmation
      // leaves the map as it is but still adds a history entry.
      if (clear) {
        manual.erase(id);
        addHist(tx, *org, actor, "Sicherheits-Baseline: Bestätigung entfernt – " + v.Title, {});
      } else {
        // Replaces an earlier confirmation as a whole. "at" starts the 365 days after which
        // blManualOverlay no longer accepts it, so confirming again renews the term.
        manual[id] = Json{{"ok", ok},
                          {"note", note},
                          {"by", p.Name},
                          {"at", formatRFC3339(tx.now().utc().truncateToSeconds())}};
        addHist(tx, *org, actor,
                fmt::format("Sicherheits-Baseline manuell geprüft ({}): {} – {}",
                            ok ? "umgesetzt" : "nicht umgesetzt", v.Platform, v.Title),
                {});
      }
    }
    org->P["baselineManual"] = std::move(manual);
  });
  writeJSON(w, Json{{"ok", true}});
}

void baselineRoutes(Routes& r) {
  // The handlers keep a reference to the App, which must outlive the registered routes.
  App& app = r.app();
  r.console("GET /api/policies",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hPolicies(app, w, q, p); });
  r.console("GET /api/policies/overview", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hPoliciesOverview(app, w, q, p);
  });
  r.console("POST /api/policies/confirm", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hPoliciesConfirm(app, w, q, p);
  });
  r.console("GET /api/policies/script",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hPolicyScript(app, w, q, p); });
}

}  // namespace pelkar
