/*
 * Builds a table of compliance checks against customers and writes it as JSON. Evaluation and
 * scoring happen per customer inside a single store read, which leaves finished columns behind;
 * sorting, the check rows and the final object follow once that read has ended. Rows and cells are
 * joined only by check id, so both sides must keep using the catalogue's ids.
 */
#include "compliance/matrix.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

Json matrixCheckRows(std::string_view framework) {
  Json rows = Json::array();
  for (const ComplianceCheck& c : complianceCatalog()) {
    // An empty framework skips this filter, so the whole catalogue is listed.
    if (!framework.empty() && !mapsFramework(c, framework)) continue;
    rows.push_back({{"id", c.ID},
                    {"title", c.Title},
                    {"category", c.Cat},
                    {"kind", c.Kind},
                    {"responsible", c.Resp},
                    {"severity", c.Sev},
                    {"desc", c.Desc},
                    {"controls", controlsText(c, framework)}});
  }
  // No row at all is written as null, as the console expects of an empty list.
  if (rows.empty()) return nullptr;
  return rows;
}

struct MatrixColumn {
  std::string name;
  Json column;
};

MatrixColumn matrixColumn(const Tx& tx, const Obj& org, std::string_view framework) {
  const std::vector<CheckResult> results = evalCompliance(tx, org);
  Json cells = Json::object();
  for (const CheckResult& r : results) {
    // Cells are not filtered by framework, so a column can hold ids that have no row. Only the
    // number of affected objects goes out, not which ones.
    cells[r.ID] = {{"status", r.Status}, {"value", r.Value}, {"affected", r.Affected.size()}};
  }
  // Stays default-constructed when no score carries the requested id.
  fwScore score;
  for (fwScore& s : scoreFrameworks(results)) {
    if (s.ID == framework) score = std::move(s);
  }
  std::string name = org.S("displayName");
  Json column = {{"id", org.ID},
                 {"name", name},
                 {"tenant", !org.S("tenantId").empty()},
                 {"cells", std::move(cells)},
                 {"score", score}};
  // The column already holds its own copy of the name; this one serves only as the sort key.
  return {std::move(name), std::move(column)};
}

}  // namespace

Json complianceMatrix(App& app, const Perm& p, std::string_view framework, std::string_view org) {
  std::vector<MatrixColumn> columns;
  const Time now = app.store().Read([&](const Tx& tx) {
    for (const Obj* o : tx.Live("Organisation")) {
      // An organisation the caller may not see is skipped even when asked for by id, giving the
      // same empty list as an unknown id.
      if (!p.SeesOrg(o->ID) || (!org.empty() && o->ID != org)) continue;
      columns.push_back(matrixColumn(tx, *o, framework));
    }
    return tx.now();
  });

  // Stable, so customers with equal names keep the order in which the store listed them.
  std::stable_sort(columns.begin(), columns.end(),
                   [](const MatrixColumn& a, const MatrixColumn& b) { return a.name < b.name; });
  Json customers = Json::array();
  for (MatrixColumn& c : columns) customers.push_back(std::move(c.column));

  return {{"framework", framework},
          {"frameworkName", frameworkNameOf(framework)},
          {"checks", matrixCheckRows(framework)},
          {"customers", std::move(customers)},
          {"generated", formatRFC3339Nano(now.utc())}};
}

void hComplianceMatrix(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  writeJSON(w, complianceMatrix(app, p, r.query("framework"), r.query("org")));
}

}  // namespace pelkar
