/*
 * Counts check results per framework and orders their categories for display. scoreFrameworks
 * walks the framework list and hands each result mapped to the framework to count, which fills the
 * tallies; the percentage is derived from them afterwards. sortedCategories is independent of the
 * scores and ranks categories through chapterRank. Nothing is kept between calls except the
 * constant rank table.
 */
#include "compliance/scores.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/json.h"
#include "compliance/frameworks.h"

namespace pelkar {
namespace {

int chapterRank(std::string_view cat) {
  static const std::map<std::string_view, int, std::less<>> kRanks{
      {"Identität & Zugriff", 1},
      {"Geräte", 2},
      {"Daten & E-Mail", 3},
      {"Protokollierung & Erkennung", 4},
      {"Notfall & Wiederherstellung", 5},
      {"Governance & Organisation", 6},
      {"Datenschutz", 7},
      {"Dienstleister-Nachweise", 8},
      {"Technische Baseline – Endgeräte", 10},
      {"Technische Baseline – Identität & Zugriff", 11},
      {"Technische Baseline – E-Mail", 12},
      {"Technische Baseline – Protokollierung", 13},
      {"Technische Baseline – SharePoint/OneDrive", 14},
      {"Technische Baseline – Teams", 15},
  };
  const auto it = kRanks.find(cat);
  return it == kRanks.end() ? 0 : it->second;
}

// Raises Total once, then exactly one responsibility counter and exactly one status counter, which
// keeps both sums equal to Total. A new status needs its own branch, or it lands in Open.
void count(fwScore& s, const CheckResult& r) {
  ++s.Total;
  if (r.Resp == "msp") {
    ++s.MSP;
  } else if (r.Resp == "shared") {
    ++s.Shared;
  } else {
    ++s.Cust;
  }
  const std::string& st = r.Status;
  if (st == "pass" || st == "manual_done") {
    ++s.Pass;
  } else if (st == "fail") {
    ++s.Fail;
  } else if (st == "partial") {
    ++s.Partial;
  } else if (st == "customer") {
    ++s.Customer;
  } else if (st == "na" || st == "manual_na") {
    ++s.NA;
  } else {
    ++s.Open;
  }
}

}  // namespace

void to_json(Json& j, const fwScore& s) {
  j = Json{{"id", s.ID},          {"name", s.Name},     {"total", s.Total},
           {"pass", s.Pass},      {"fail", s.Fail},     {"partial", s.Partial},
           {"open", s.Open},      {"na", s.NA},         {"customer", s.Customer},
           {"msp", s.MSP},        {"shared", s.Shared}, {"cust", s.Cust},
           {"percent", s.Percent}};
}

std::vector<fwScore> scoreFrameworks(const std::vector<CheckResult>& results) {
  std::vector<fwScore> out;
  out.reserve(frameworks().size());
  for (const Framework& f : frameworks()) {
    fwScore s{.ID = f.ID, .Name = f.Name};
    for (const CheckResult& r : results) {
      const auto m = r.Maps.find(f.ID);
      if (m != r.Maps.end() && !m->second.empty()) count(s, r);
    }
    // Cut, not rounded: 2 of 3 is 66.6, so a score never shows more than was reached.
    if (const int applicable = s.Total - s.NA; applicable > 0) {
      // Open, partial and customer results stay in the divisor. With 7 results, 1 of them "na" and
      // 5 passed, 5 / 6 * 1000 is 833.3, cut to 833 and shown as 83.3. The cast prevents an
      // integer division.
      s.Percent = std::trunc(static_cast<double>(s.Pass) / applicable * 1000) / 10;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> sortedCategories(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  // The views point into `results`, which stays unchanged here; views into `out` would dangle once
  // it is sorted.
  std::set<std::string_view> seen;
  for (const CheckResult& r : results) {
    if (seen.insert(r.Cat).second) out.push_back(r.Cat);
  }
  // Stable, so categories of equal rank, such as several unknown ones, keep the order of their
  // first appearance.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return chapterRank(a) < chapterRank(b);
  });
  return out;
}

}  // namespace pelkar
