#include "compliance/routes_results.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "compliance/api_support.h"
#include "compliance/catalog.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "compliance/scores.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// An empty list is written as null, as the console has always read a filter that keeps
// nothing.
template <typename T>
Json nullWhenEmpty(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return Json(items);
}

// A stored value passed on as it is; null when the property is missing.
Json storedAsIs(const Obj& o, std::string_view key) {
  const auto it = o.P.find(key);
  return it == o.P.end() ? Json() : it->second;
}

bool tenantConnected(const Obj& org) {
  return !org.S("tenantId").empty();
}

// The open checks of an overview row: a partial result still needs work, so it counts here.
bool openInOverview(const CheckResult& r) {
  return r.Status == "manual_open" || r.Status == "customer" || r.Status == "partial";
}

struct OverviewRow {
  std::string name;  // sort key, copied out of the transaction
  Json row;
};

}  // namespace

void hCompliance(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string orgID = r.query("org");
  const std::string framework = r.query("framework");
  Json out = app.store().Read([&](const Tx& tx) {
    const Obj* org = visibleCustomer(tx, orgID, p);
    if (org == nullptr) throw ApiError(404, "Kunde nicht gefunden");
    std::vector<CheckResult> results = evalCompliance(tx, *org);
    // The scores always cover every result; the filter only narrows what is listed.
    Json scores = scoreFrameworks(results);
    std::vector<CheckResult> kept = resultsFor(std::move(results), framework);
    return Json{{"org", org->S("displayName")},
                {"orgId", org->ID},
                {"tenant", tenantConnected(*org)},
                {"lastSync", org->S("m365LastSync")},
                {"secureScore", storedAsIs(*org, "secureScore")},
                {"categories", nullWhenEmpty(sortedCategories(kept))},
                {"results", nullWhenEmpty(kept)},
                {"scores", std::move(scores)},
                {"frameworks", frameworks()},
                {"generated", formatRFC3339Nano(tx.now())}};
  });
  writeJSON(w, out);
}

void hComplianceOverview(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string only = r.query("org");
  std::vector<OverviewRow> rows = app.store().Read([&](const Tx& tx) {
    std::vector<OverviewRow> out;
    for (const Obj* org : tx.Live("Organisation")) {
      if (!p.SeesOrg(org->ID) || (!only.empty() && org->ID != only)) continue;
      const std::vector<CheckResult> results = evalCompliance(tx, *org);
      int fail = 0, open = 0;
      for (const CheckResult& res : results) {
        fail += res.Status == "fail";
        open += openInOverview(res);
      }
      std::string name = org->S("displayName");
      Json row{{"id", org->ID},
               {"name", name},
               {"tenant", tenantConnected(*org)},
               {"lastAudit", org->S("lastComplianceAudit")},
               {"fail", fail},
               {"open", open},
               {"scores", scoreFrameworks(results)},
               {"secureScore", storedAsIs(*org, "secureScore")}};
      out.push_back({std::move(name), std::move(row)});
    }
    return out;
  });
  // Sorting waits for the lock to be released; names compare by their UTF-8 bytes.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OverviewRow& a, const OverviewRow& b) { return a.name < b.name; });
  Json customers = Json::array();
  for (OverviewRow& row : rows) customers.push_back(std::move(row.row));
  writeJSON(w, Json{{"customers", std::move(customers)},
                    {"frameworks", frameworks()},
                    {"catalog", complianceCatalog()}});
}

void hPortalCompliance(App& app, ResponseWriter& w, Request& /*r*/, const Perm& p) {
  Json out = app.store().Read([&](const Tx& tx) {
    const Obj* user = tx.Get(p.UserID);
    const Obj* org = user == nullptr ? nullptr : tx.Get(user->R1("org"));
    // Only a customer that still exists has a view: a relation may point at an object of
    // another class or at a customer in the bin.
    if (org == nullptr || org->Deleted || org->Class != "Organisation") {
      throw ApiError(404, "Keine Daten");
    }
    const std::vector<CheckResult> results = evalCompliance(tx, *org);
    Json rows = Json::array();
    for (const CheckResult& res : results) {
      rows.push_back({{"id", res.ID},
                      {"title", res.Title},
                      {"category", res.Cat},
                      {"kind", res.Kind},
                      {"responsible", res.Resp},
                      {"status", res.Status},
                      {"value", res.Value},
                      {"affected", res.Affected.size()}});
    }
    return Json{{"org", org->S("displayName")},
                {"scores", scoreFrameworks(results)},
                {"results", std::move(rows)},
                {"categories", nullWhenEmpty(sortedCategories(results))},
                {"frameworks", frameworks()},
                {"secureScore", storedAsIs(*org, "secureScore")},
                {"lastAudit", org->S("lastComplianceAudit")},
                {"connected", tenantConnected(*org)}};
  });
  writeJSON(w, out);
}

}  // namespace pelkar
