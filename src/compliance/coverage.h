#pragma once
// The coverage matrix (statement of applicability) of one framework for one customer: for
// every control of the framework's register, the checks that cover it and their results, or
// the disposition that explains why it needs none, or a gap.
//
// Pure functions over the start-up tables (compliance/catalog.h) and a customer's results;
// callable from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "compliance/catalog.h"

namespace pelkar {

// One control's row.
struct covRow {
  std::string ID;
  std::string Title;
  std::string Theme;
  std::string Status;  // "covered", "partial", "open", a disposition's status, or "gap"
  // The titles of the covering checks, once per covering mapping entry; empty when no check
  // covers the control (JSON null).
  std::vector<std::string> Checks;
  std::string Reason;   // the disposition's reason, when the row has one
  std::string Verdict;  // the best result among the covering checks
};
void to_json(nlohmann::json& j, const covRow& r);

struct Coverage {
  std::vector<covRow> rows;                         // in register order
  std::map<std::string, int, std::less<>> summary;  // row status → rows with it
};

// Row status to its German label; a status not in the table has none.
const std::map<std::string, std::string, std::less<>>& covLabelDE();

// The matrix of `framework` over `results` (one customer's, any order; the order decides
// which of equally ranked results is the verdict). A framework without register, or "",
// gives no rows and an empty summary.
Coverage coverageMatrix(std::string_view framework, const std::vector<CheckResult>& results);
// The same with the checks looked up in `checks` in place of catalogByID.
Coverage coverageMatrix(std::string_view framework, const std::vector<CheckResult>& results,
                        const std::map<std::string, const ComplianceCheck*, std::less<>>& checks);

// Whether a mapped control id covers a register's control: the same id, or one of its parts
// ("A.5.10" is no part of "A.5.1", "6.3" is one of "6", "Art.32(1)(b)" one of "Art.32").
bool controlCovers(std::string_view mapped, std::string_view control);

}  // namespace pelkar
