/*
 * Keeps one process-wide evaluation function and forwards each query to it; a second registration
 * replaces the first, and an empty function counts as none.
 */
#include "m365/compliance_link.h"

#include "base/error.h"

namespace pelkar {

namespace {

ComplianceEvaluator gEvaluator;

}  // namespace

void registerComplianceEvaluator(ComplianceEvaluator fn) {
  gEvaluator = std::move(fn);
}

std::vector<ComplianceOutcome> complianceResults(const Tx& tx, const Obj& org) {
  if (!gEvaluator) throw Error("Compliance-Bewertung ist nicht verfügbar");
  return gEvaluator(tx, org);
}

}  // namespace pelkar
