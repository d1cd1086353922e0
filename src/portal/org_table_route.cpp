// One export table of the caller's own customer, as JSON for the page or as a CSV file.
#include "base/http/files.h"
#include "base/json.h"
#include "base/safe_file.h"
#include "portal/org_portal.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {

void hOrgTable(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string kind = r.pathValue("kind");
  // The customer is the session's alone: no parameter can name another one.
  orgtab::orgTbl t =
      app.store().Read([&](const Tx& tx) { return orgtab::orgTable(app, tx, p.OwnOrg, kind); });
  if (t.Cols.empty()) {
    jsonErr(w, 404, "Unbekannte Liste");
    return;
  }
  if (r.query("format") == "csv") {
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", contentDisposition(safeFile(kind) + ".csv"));
    w.writeHeader(200);
    w.write(orgtab::csvBytes(t));
    return;
  }
  Json rows = Json::array();
  for (auto& row : t.Rows) rows.push_back(std::move(row));
  writeJSON(w, Json{{"title", t.Title},
                    {"columns", t.Cols},
                    {"rows", std::move(rows)},
                    {"ids", t.IDs.empty() ? Json(nullptr) : Json(t.IDs)}});
}

}  // namespace pelkar
