#pragma once
// How far a customer meets each framework, and the order in which the chapters of its results
// are shown. Both only read the results they are given, from any thread.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "compliance/catalog.h"

namespace pelkar {

// One framework's score for one customer. Total = Pass + Fail + Partial + Open + NA + Customer
// = MSP + Shared + Cust.
struct fwScore {
  std::string ID;
  std::string Name;
  int Total = 0;     // results whose check maps to the framework
  int Pass = 0;      // "pass" or "manual_done"
  int Fail = 0;      // "fail"
  int Partial = 0;   // "partial"
  int Open = 0;      // "manual_open" and any status not counted elsewhere
  int NA = 0;        // "na" or "manual_na"
  int Customer = 0;  // "customer"
  int MSP = 0;       // by the check's responsibility: "msp", "shared", anything else
  int Shared = 0;
  int Cust = 0;
  // Pass of the applicable results (Total - NA) in per cent, cut to one decimal, never
  // rounded up; 0 when nothing applies.
  double Percent = 0;
};

// Keys in lower case: "id", "name", "total", "pass", …, "cust", "percent".
void to_json(nlohmann::json& j, const fwScore& s);

// One score per framework, in the order of frameworks(), also for a framework no result maps
// to. A result counts for a framework when its check has at least one control of it.
std::vector<fwScore> scoreFrameworks(const std::vector<CheckResult>& results);

// Each category of the results once, in chapter order: the service's own chapters first, then
// the baseline's areas, the Teams area last; a category not among them comes first.
std::vector<std::string> sortedCategories(const std::vector<CheckResult>& results);

}  // namespace pelkar
