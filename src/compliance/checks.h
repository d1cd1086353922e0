#pragma once
// The compliance subsystem's own check tables, from which the start-up steps assemble the
// catalogue (compliance/catalog.h). Each call builds a fresh copy; only the start-up steps call
// them.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compliance/catalog.h"

namespace pelkar {

// The checks that are decided by hand or by the baseline and documents, in catalogue order,
// with their own framework mappings; kinds as declared.
std::vector<ComplianceCheck> staticCheckTable();
// The checks measured from tenant, device and backup data, in their catalogue order. They join
// the catalogue ahead of the service provider's own evidence.
std::vector<ComplianceCheck> autoCheckTable();
// The checks declared organisational that the automatic measurement now decides.
std::set<std::string, std::less<>> nowTechnicalTable();
// Check id to the comma-separated controls of the "tom" register.
std::map<std::string, std::string, std::less<>> tomMapTable();

}  // namespace pelkar
