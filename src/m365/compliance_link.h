#pragma once
// The one way from the Microsoft 365 subsystem to the compliance evaluation, which lives in a
// folder above it: the compliance subsystem registers its evaluation here at start-up, and
// the readiness report and the sync read a customer's results through it.
//
// Registered once by a start-up step, before any thread runs; read without a lock afterwards.

#include <functional>
#include <string>
#include <vector>

namespace pelkar {

class Tx;
struct Obj;

// One check's result for one customer, as the compliance evaluation gives it.
struct ComplianceOutcome {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::string Status;
  std::string Value;
};

using ComplianceEvaluator = std::function<std::vector<ComplianceOutcome>(const Tx&, const Obj&)>;

void registerComplianceEvaluator(ComplianceEvaluator fn);

// Every check's result for the organisation, in catalogue order; only reads, inside the
// caller's transaction. Throws Error when no evaluation was registered.
std::vector<ComplianceOutcome> complianceResults(const Tx& tx, const Obj& org);

}  // namespace pelkar
