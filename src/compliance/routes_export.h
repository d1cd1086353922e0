#pragma once
// One customer's compliance results as a CSV download, and the coverage matrix of one
// framework for that customer. Both evaluate afresh inside one read transaction; nothing is
// cached. The handlers run on any request thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "compliance/catalog.h"

namespace pelkar {

class App;
struct Perm;

// The CSV of `results` (already selected for `framework`): byte-order mark, ";" between fields,
// LF after every line. Columns: category, title, description, responsibility, kind, status,
// value and affected names, then one column of control ids per framework of the list, or with
// `framework` one column headed by its name and " Control" (only " Control" for an id that
// names no framework). Every cell of a row is guarded against formulas.
std::string complianceCSV(const std::vector<CheckResult>& results, std::string_view framework);

// "Compliance-" + safeFile(customer) [+ "-" + safeFile(framework)] + "-" + the local date of
// `now` + ".csv".
std::string complianceCSVName(std::string_view customer, std::string_view framework,
                              const Time& now);

// GET /api/compliance/{id}/export[?framework=ID]: the CSV as an attachment; 404 "Kunde nicht
// gefunden" for a customer the caller does not see or one without a name. Registered behind
// auditedExport, which records the export before this runs.
void hComplianceExport(App& app, ResponseWriter& w, Request& r, const Perm& p);

// GET /api/compliance/{id}/coverage?framework=ID: {"org", "framework", "frameworkName",
// "rows", "summary", "total"}. A framework without a control register is 400 "unbekanntes
// Framework" before the customer is looked up; then 404 "Kunde nicht gefunden".
void hComplianceCoverage(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
