#pragma once
// The one way from the Microsoft 365 subsystem to the compliance evaluation, which lives in a
// folder above it: the compliance subsystem registers its evaluation here at start-up, and
// the readiness report and the sync read a customer's results through it.
//
// Registered once by a start-up step, before any thread runs; read without a lock afterwards.

#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// The compliance tables the readiness report sorts a customer's open checks by, copied once
// at registration (the tables are fixed by then).
struct ComplianceDoc {
  std::string Key;
  std::string Title;
};
struct ComplianceTables {
  std::map<std::string, std::vector<std::string>, std::less<>> checkBaseline;  // check → reqs
  std::map<std::string, std::vector<std::string>, std::less<>> checkDocs;      // check → docs
  std::vector<ComplianceDoc> auditDocs;
  // A document's "status" for one customer ("ok" when approved and valid); unset: none is.
  std::function<std::string(const Tx&, std::string_view orgID, const ComplianceDoc&)> docStatus;
};
void registerComplianceTables(ComplianceTables t);
// Empty tables until registered.
const ComplianceTables& complianceTables();

}  // namespace pelkar
