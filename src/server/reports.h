#pragma once
// The console's report catalogue: the fixed reports with their ids, titles and descriptions,
// in the order the console offers them. The navigation tree adds one page per entry.
//
// buildReportList runs once as a start-up table step (base/tables.h); afterwards the list is
// final and every thread reads it without a lock. Reading it before the start-up step finds
// an empty list.

#include <map>
#include <string>
#include <vector>

namespace pelkar {

// One entry: a map with exactly the keys "id", "title" and "desc".
using ReportEntry = std::map<std::string, std::string>;

const std::vector<ReportEntry>& reportList();

// Builds the catalogue. Called once by the start-up step and by nothing else.
void buildReportList();

}  // namespace pelkar
