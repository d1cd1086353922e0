/*
 * Connects customers to their Microsoft 365 tenants, disconnects them, lists them and starts their
 * syncs. Connection data is kept on the Organisation object, while its client secret lies in the
 * store's separate secrets under a key built from the organisation's ID. Connecting saves the
 * data, tests it outside any transaction, stores the outcome and then starts a first sync. A
 * non-empty "tenantId" is what later makes a customer eligible for hM365Sync, and disconnecting
 * blanks it.
 */
#include "m365/ops/connect.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "m365/sync/readers.h"
#include "m365/sync/sync.h"
#include "m365sim/core/demo_world.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/long_requests.h"
#include "server/objects_api.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Limits the connection test, during which the caller of the connect route is waiting.
constexpr auto kTestLimit = std::chrono::seconds(30);
// A secret sent as exactly this text means "unchanged": hM365Connect then keeps the stored one.
constexpr std::string_view kSecretMask = "********";
// Followed by the organisation's ID, this is the key of its client secret: organisation "42" has
// "m365cs:42".
constexpr std::string_view kSecretPrefix = "m365cs:";

// The keys a synced object carries from its tenant, for the overview's counts ...
constexpr std::string_view kSyncKeys[] = {"entraId", "intuneId", "exoId", "skuId"};
// ... and, with the keys of the agents' findings, for what disconnecting may mark as gone.
constexpr std::string_view kOutsideKeys[] = {"entraId", "intuneId", "exoId",     "skuId",
                                             "siteId",  "mkey",     "externalId"};
// The classes searched when a disconnect is asked to purge. An object of a class not listed here
// is left unmarked even if it carries an outside key.
constexpr std::string_view kPurgeClasses[] = {"User",           "EntraGroup",      "Mailbox",
                                              "License",        "WindowsComputer", "MobileDevice",
                                              "IntuneApp",      "IntunePolicy",    "SharePointSite",
                                              "RemovableMedia", "SecurityIncident"};

// One of the two profiles is enough. The handlers that change or sync something call this first,
// before they read the request.
void requireOperator(const Perm& p) {
  if (!p.Profiles.contains("admin") && !p.Profiles.contains("advop")) {
    throw ApiError(403, std::string(kForbidden));
  }
}

// A missing setting and one that is not text both give "", so callers cannot tell them apart.
std::string settingText(const Tx& tx, std::string_view key) {
  auto it = tx.D().Settings.find(key);
  return it != tx.D().Settings.end() && it->second.is_string() ? it->second.get<std::string>()
                                                               : std::string();
}

// A server where no mode was set behaves as "off".
std::string modeOf(const Tx& tx) {
  std::string m = settingText(tx, "m365Mode");
  return m.empty() ? "off" : m;
}

bool hasAnyText(const Obj& o, std::span<const std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return !o.S(k).empty(); });
}

// The organisation of the path, when the caller may see it.
const Obj* visibleOrg(const Tx& tx, const std::string& id, const Perm& p) {
  const Obj* o = tx.Get(id);
  if (!o || o->Deleted || o->Class != "Organisation" || !p.SeesOrg(o->ID)) return nullptr;
  return o;
}

// Builds one customer's row for the overview. Without a tenant ID it stops early, so the counts,
// "consentUrl" and the compliance figures are absent from the row rather than 0.
Json tenantRow(const Tx& tx, const Obj& org) {
  Json row = {{"id", org.ID},
              {"name", org.S("displayName")},
              {"tenantId", org.S("tenantId")},
              {"appClientId", org.S("appClientId")},
              {"domain", org.S("tenantDomain")},
              {"lastSync", org.S("m365LastSync")},
              {"status", org.S("m365Status")},
              {"secureScore", propOrNull(org, "secureScore")},
              {"issues", propOrNull(org, "m365Issues")},
              {"connected", org.B("m365Connected")},
              {"connError", org.S("m365ConnError")}};
  auto secret = tx.D().Secrets.find(std::string(kSecretPrefix) + org.ID);
  // Only whether a secret exists goes into the row, not its text.
  row["hasSecret"] = secret != tx.D().Secrets.end() && !secret->second.empty();
  const std::string tenant = org.S("tenantId");
  if (tenant.empty()) return row;

  // Counts this customer's live objects that carry a tenant key and are not marked as removed.
  // Each call walks all live objects of the class, for every customer in the overview.
  auto count = [&](std::string_view cls) {
    int64_t n = 0;
    for (const Obj* o : tx.Live(cls)) {
      if (o->R1("org") == org.ID && !o->B("m365Removed") && hasAnyText(*o, kSyncKeys)) ++n;
    }
    return n;
  };
  row["users"] = count("User");
  row["mailboxes"] = count("Mailbox");
  row["licenses"] = count("License");
  row["devices"] = count("WindowsComputer") + count("MobileDevice");

  // The customer's own app registration goes before the server-wide one; with neither there is no
  // consent address. The tenant stands in the path and the client ID in the query, hence the two
  // different escapes.
  std::string clientId = org.S("appClientId");
  if (clientId.empty()) clientId = settingText(tx, "m365ClientId");
  if (!clientId.empty()) {
    row["consentUrl"] = "https://login.microsoftonline.com/" + pathEscape(tenant) +
                        "/adminconsent?client_id=" + queryEscape(clientId);
  }

  // Sums over the customer's computers that have an "intuneId": pending counts of 3, 0 and 2 give
  // 5.
  int64_t noncompliant = 0, pending = 0;
  for (const Obj* o : tx.Live("WindowsComputer")) {
    if (o->R1("org") != org.ID || o->S("intuneId").empty()) continue;
    if (o->S("compliance") == "noncompliant") ++noncompliant;
    pending += o->I("pendingUpdates");
  }
  row["noncompliant"] = noncompliant;
  row["pendingUpdates"] = pending;
  return row;
}

// Mode, settings and rows come from one read transaction, so they describe the same moment.
void hM365Tenants(App& app, ResponseWriter& w, const Perm& p) {
  Json out = app.store().Read([&](const Tx& tx) {
    Json o;
    o["mode"] = modeOf(tx);
    o["clientId"] = settingText(tx, "m365ClientId");
    o["hasSecret"] = !settingText(tx, "m365ClientSecret").empty();
    // 60 applies when the setting is missing or is not a number.
    int64_t minutes = 60;
    if (auto it = tx.D().Settings.find("m365SyncMinutes");
        it != tx.D().Settings.end() && it->second.is_number()) {
      jsonToInt(it->second, minutes);
    }
    o["syncMinutes"] = minutes;
    // In simulation only the simulator's customer tenants have data behind them; the connect
    // dialog offers them.
    if (o["mode"] == "sim") {
      o["testTenants"] = Json::array();
      for (const demo::Customer* c : {&demo::kBakery, &demo::kLawFirm, &demo::kPractice}) {
        o["testTenants"].push_back(
            {{"tenantId", std::string(c->tenantId)}, {"name", std::string(c->displayName)}});
      }
    }
    std::vector<Json> rows;
    // Customers the caller may not see are left out without a hint.
    for (const Obj* org : tx.Live("Organisation")) {
      if (p.SeesOrg(org->ID)) rows.push_back(tenantRow(tx, *org));
    }
    // The string references are valid because tenantRow puts a text under "name" in each row, even
    // an empty one.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    o["tenants"] = Json::array();
    for (Json& r : rows) o["tenants"].push_back(std::move(r));
    return o;
  });
  writeJSON(w, out);
}

// A missing field, a non-text value and blanks all give "", which hM365Connect treats as not
// supplied.
std::string bodyText(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  if (!v || !v->is_string()) return {};
  return std::string(trimSpace(v->get_ref<const std::string&>()));
}

// The first sync of a newly connected customer, which nobody waits for.
void startFirstSync(App& app, const std::string& id) {
  startSyncJob(app, id, "m365-connect-sync", "nach dem Verbinden");
}

// Works in three steps: save the data in a write transaction, test it over the network with no
// transaction open, then store the outcome in a second one. The data stays saved when the test
// fails.
void hM365Connect(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireOperator(p);
  const std::string id = q.pathValue("id");
  Json body = readBodyObject(q);
  const std::string tenant = bodyText(body, "tenantId");
  const std::string clientId = bodyText(body, "clientId");
  const std::string secret = bodyText(body, "secret");

  const std::string mode = app.store().Write([&](Tx& tx) {
    // All checks come before the first change, so a refused request leaves the organisation as it
    // was.
    const Obj* org = visibleOrg(tx, id, p);
    if (!org) throw ApiError(400, std::string(kObjectNotFound));
    if (tenant.empty()) throw ApiError(400, "Mandanten-ID (Tenant-ID) ist erforderlich");
    // The id becomes part of token and Graph addresses.
    if (!tenantIdValid(tenant)) throw ApiError(400, std::string(kTenantIdFormat));
    std::string m = modeOf(tx);
    // An app ID stored earlier is enough, so a repeated connect may leave the field empty; the
    // assignment below then keeps the old one.
    if (m == "live" && clientId.empty() && org->S("appClientId").empty()) {
      throw ApiError(400,
                     "Für den Echtbetrieb ist die App-ID (Client-ID) der eigenen "
                     "App-Registrierung erforderlich");
    }
    Obj* o = tx.Mut(org);
    o->P["tenantId"] = tenant;
    if (!clientId.empty()) o->P["appClientId"] = clientId;
    if (!secret.empty() && secret != kSecretMask) {
      tx.Secrets()[std::string(kSecretPrefix) + id] = secret;
    }
    addHist(tx, *o, Actor{p.UserID, p.Name},
            "Microsoft-365-Verbindung eingerichtet (Einzelmandant)", {});
    // The mode leaves the same transaction that saved the data, so the test decision rests on the
    // setting valid at that moment.
    return m;
  });

  // In mode "off" every call fails, so the test is made there too: its text says why.
  std::string result;
  if (mode != "sim") {
    try {
      // The context is not tied to the request's stop token; the time limit is what ends this
      // call.
      ms(app).Do(CancelCtx().withTimeout(kTestLimit), tenant, "GET",
                 fmt::format("https://{}/v1.0/organization?$select=id,displayName", kGraphHost));
    } catch (const std::exception& e) {
      result = e.what();
      // An empty `result` means success below, so an exception without text needs a text of its
      // own.
      if (result.empty()) result = "Verbindungstest fehlgeschlagen";
    }
  }
  app.store().Write([&](Tx& tx) {
    // Fetched again by ID, because the first transaction has ended and the object may be gone by
    // now.
    Obj* o = tx.Mut(id);
    if (!o) return;
    // Both fields are written each time, so a successful test also clears the error of an earlier
    // one.
    o->P["m365Connected"] = result.empty();
    o->P["m365ConnError"] = result;
  });
  // A failed test is reported in the answer body instead of being thrown, and no first sync is
  // started.
  if (!result.empty()) {
    writeJSON(w, Json{{"ok", false}, {"connected", false}, {"error", result}});
    return;
  }
  startFirstSync(app, id);
  writeJSON(w, Json{{"ok", true}, {"connected", true}});
}

// Blanks the connection and removes its secret in one transaction. With "purge=1" it also marks
// the customer's synced objects as removed; without it they stay as they are.
void hM365Disconnect(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireOperator(p);
  const std::string id = q.pathValue("id");
  const bool purge = q.query("purge") == "1";
  const int64_t removed = app.store().Write([&](Tx& tx) {
    const Obj* org = visibleOrg(tx, id, p);
    if (!org) throw ApiError(400, std::string(kObjectNotFound));
    Obj* o = tx.Mut(org);
    // Set to empty text, which the checks on these properties treat as not connected.
    for (const char* k : {"tenantId", "appClientId", "m365ConnError", "tenantDomain"}) {
      o->P[k] = "";
    }
    o->P["m365Connected"] = false;
    tx.Secrets().erase(std::string(kSecretPrefix) + id);
    int64_t n = 0;
    if (purge) {
      for (std::string_view cls : kPurgeClasses) {
        for (const Obj* x : tx.Live(cls)) {
          // Objects marked earlier are skipped, so the number counts new marks only: of 5 matching
          // objects with 2 already marked, it is 3. Objects without an outside key are not
          // touched.
          if (x->R1("org") != id || x->B("m365Removed") || !hasAnyText(*x, kOutsideKeys)) continue;
          // The object stays in the store and only gets the mark.
          tx.Mut(x)->P["m365Removed"] = true;
          ++n;
        }
      }
    }
    addHist(tx, *tx.Mut(id), Actor{p.UserID, p.Name},
            purge ? "Microsoft-365-Verbindung getrennt (Objekte entfernt)"
                  : "Microsoft-365-Verbindung getrennt",
            {});
    return n;
  });
  writeJSON(w, Json{{"ok", true}, {"removed", removed}});
}

// "all" takes each visible customer with a tenant ID, any other value just the customer with that
// ID. The result of the last connection test is not consulted, so a customer whose test failed can
// still be synced.
void hM365Sync(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireOperator(p);
  const std::string want = q.pathValue("id");
  std::vector<std::string> ids = app.store().Read([&](const Tx& tx) {
    std::vector<std::string> out;
    for (const Obj* o : tx.Live("Organisation")) {
      if ((want == "all" || want == o->ID) && !o->S("tenantId").empty() && p.SeesOrg(o->ID)) {
        out.push_back(o->ID);
      }
    }
    return out;
  });
  // An unknown ID, a customer without a tenant ID and one the caller may not see all end in this
  // same error.
  if (ids.empty()) throw ApiError(400, "Kein Kunde mit Mandanten-ID gefunden");

  // Each sync may take minutes; the job keeps the rows for the caller past the write
  // time-out, and each sync's limit counts from its own start.
  answerAsJob(app, w, p, "m365-sync", [&app, ids](WorkContext& c) {
    // The job has its own copy of the ID list, since it may still be running after the handler's
    // locals are gone.
    Json rows = Json::array();
    int done = 0;
    for (const std::string& id : ids) {
      Json row = {{"org", id}, {"summary", ""}};
      // Caught per customer, so one failed sync puts its text into its own row and the remaining
      // customers still get their turn.
      try {
        row["summary"] = SyncOrg(app, CancelCtx(c.stopToken()).withTimeout(kSyncLimit), id);
      } catch (const std::exception& e) {
        row["error"] = e.what();
      }
      rows.push_back(std::move(row));
      // Failed customers count as well: after the second of three the text is "Kunde 2 von 3
      // abgeglichen".
      c.progress(fmt::format("Kunde {} von {} abgeglichen", ++done, ids.size()));
    }
    return JobAnswer{200, std::move(rows)};
  });
}

}  // namespace

// The list route has no profile check and relies on filtering by visible customers; the three POST
// handlers demand an operator profile themselves.
void addConnectRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/m365/tenants",
            [&app](ResponseWriter& w, Request&, const Perm& p) { hM365Tenants(app, w, p); });
  r.console("POST /api/m365/{id}/connect",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hM365Connect(app, w, q, p); });
  r.console("POST /api/m365/{id}/disconnect", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hM365Disconnect(app, w, q, p);
  });
  r.console("POST /api/m365/{id}/sync",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hM365Sync(app, w, q, p); });
}

}  // namespace pelkar
