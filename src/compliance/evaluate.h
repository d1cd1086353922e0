#pragma once
// A customer's compliance results over the whole catalogue (compliance/catalog.h).

#include <vector>

#include "compliance/catalog.h"

namespace pelkar {

class Tx;
struct Obj;

// One result per check of complianceCatalog, in catalogue order. The checks that stand for
// baseline requirements are scored from the customer's variant states; a check of another
// kind keeps an empty status until the evaluation of its kind exists. Only reads, inside the
// caller's transaction.
std::vector<CheckResult> evalCompliance(const Tx& tx, const Obj& org);

// Start-up step: the Microsoft 365 subsystem reaches evalCompliance through its link.
void registerComplianceLink();

}  // namespace pelkar
