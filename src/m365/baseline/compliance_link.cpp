/*
 * Keeps the registered evaluation function and tables in two file-scope variables; registering
 * again replaces the earlier value.
 */
#include "m365/baseline/compliance_link.h"

#include "base/error.h"

namespace pelkar {

namespace {

ComplianceEvaluator gEvaluator;
ComplianceTables gTables;

}  // namespace

void registerComplianceEvaluator(ComplianceEvaluator fn) {
  gEvaluator = std::move(fn);
}

void registerComplianceTables(ComplianceTables t) {
  gTables = std::move(t);
}

const ComplianceTables& complianceTables() {
  return gTables;
}

std::vector<ComplianceOutcome> complianceResults(const Tx& tx, const Obj& org) {
  // Throws instead of returning an empty list, which would look like a customer without checks.
  if (!gEvaluator) throw Error("Compliance-Bewertung ist nicht verfügbar");
  return gEvaluator(tx, org);
}

}  // namespace pelkar
