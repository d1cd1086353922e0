/*
 * Evaluates one customer's compliance on request and answers with a CSV attachment or with the
 * coverage matrix of one framework as JSON. Both handlers find the customer and evaluate inside a
 * read transaction, copy what they need into locals, and raise the 404 and write the answer after
 * it. An untouched local, an empty name or an empty optional, is how the transaction reports that
 * there is no customer.
 */
#include "compliance/routes_export.h"

#include <optional>
#include <utility>

#include "base/csv.h"
#include "base/error.h"
#include "base/http/files.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "compliance/api_support.h"
#include "compliance/coverage.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";

// The order must match the text calls per row in complianceCSV, since cells are matched to columns
// by position alone.
constexpr std::string_view kFixedColumns[] = {"Kategorie",     "Prüfpunkt", "Beschreibung",
                                              "Zuständigkeit", "Art",       "Status",
                                              "Ergebnis",      "Betroffen"};

}  // namespace

std::string complianceCSV(const std::vector<CheckResult>& results, std::string_view framework) {
  // The framework ids of the control columns, and their headings; the writer reads its labels
  // while it is built, but they stay alive with it all the same.
  std::vector<std::string> ids;
  // ids and headings grow in step: the entry at one index of both describes the same column. With
  // a framework there are 8 fixed columns and 1 more, without one 8 plus one for each listed
  // framework.
  std::vector<std::string> headings;
  if (!framework.empty()) {
    ids.emplace_back(framework);
    headings.push_back(frameworkNameOf(framework) + " Control");
  } else {
    for (const Framework& f : frameworks()) {
      ids.push_back(f.ID);
      headings.push_back(f.Name);
    }
  }
  std::vector<CsvColumn> cols;
  for (std::string_view label : kFixedColumns) cols.push_back({label});
  for (const std::string& h : headings) cols.push_back({h});

  CsvWriter csv(std::move(cols), CsvLineEnd::LF);
  for (const CheckResult& r : results) {
    csv.text(r.Cat)
        .text(r.Title)
        .text(r.Desc)
        .text(respLabelDE(r.Resp))
        .text(kindLabelDE(r.Kind))
        .text(statusLabelDE(r.Status))
        .text(r.Value)
        .text(affectedNames(r));
    // Walks ids in the order in which the headings were added, so each control text lands under
    // its own framework.
    for (const std::string& id : ids) csv.text(controlsText(r, id));
    csv.endRow();
  }
  return csv.take();
}

std::string complianceCSVName(std::string_view customer, std::string_view framework,
                              const Time& now) {
  std::string name = "Compliance-" + safeFile(customer);
  if (!framework.empty()) name += "-" + safeFile(framework);
  return name + "-" + localDateISO(now) + ".csv";
}

void hComplianceExport(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const std::string framework = r.query("framework");
  std::string customer;
  std::vector<CheckResult> results;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = visibleCustomer(tx, id, p);
    if (org == nullptr) return;
    customer = org->S("displayName");
    // A customer without a name leaves the local empty too and ends in the same 404, before the
    // evaluation is run.
    if (customer.empty()) return;
    // The whole catalogue is evaluated first and narrowed to the framework afterwards.
    results = resultsFor(evalCompliance(tx, *org), framework);
  });
  if (customer.empty()) throw ApiError(404, std::string(kNoCustomer));

  // The text is complete before the status goes out, so an exception while building it does not
  // leave a half-written 200 answer.
  const std::string body = complianceCSV(results, framework);
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition",
                 contentDisposition(complianceCSVName(customer, framework, app.store().now())));
  w.writeHeader(200);
  w.write(body);
}

void hComplianceCoverage(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string framework = r.query("framework");
  if (!controlRegistry().contains(framework)) throw ApiError(400, "unbekanntes Framework");
  const std::string id = r.pathValue("id");
  std::optional<Json> answer;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = visibleCustomer(tx, id, p);
    if (org == nullptr) return;
    // Unlike the export, the matrix is given all results and the framework id, without resultsFor
    // in between.
    Coverage cov = coverageMatrix(framework, evalCompliance(tx, *org));
    answer = Json{{"org", org->S("displayName")},
                  {"framework", framework},
                  {"frameworkName", frameworkNameOf(framework)},
                  {"rows", cov.rows},
                  {"summary", cov.summary},
                  {"total", cov.rows.size()}};
  });
  if (!answer) throw ApiError(404, std::string(kNoCustomer));
  writeJSON(w, *answer);
}

}  // namespace pelkar
