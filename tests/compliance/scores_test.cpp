// Framework scores and chapter order, over made-up results and over the whole catalogue.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "compliance/catalog.h"
#include "compliance/frameworks.h"
#include "compliance/scores.h"

namespace pelkar {
namespace {

// Builds a result that counts for exactly one framework unless told otherwise: the default maps
// name a single iso27001 control, so a test that varies the status alone needs no other argument.
CheckResult result(std::string status, std::string resp = "msp",
                   CheckMaps maps = {{"iso27001", {"A.5.1"}}}) {
  CheckResult r;
  r.Resp = std::move(resp);
  r.Maps = std::move(maps);
  r.Status = std::move(status);
  return r;
}

// Scores the results against all frameworks and copies out the one asked for. An unknown ID
// records a failure without ending the test, and the empty score returned then goes through the
// caller's own checks.
fwScore scoreOf(const std::vector<CheckResult>& results, std::string_view fw) {
  for (fwScore& s : scoreFrameworks(results)) {
    if (s.ID == fw) return s;
  }
  ADD_FAILURE() << "no score for " << fw;
  return {};
}

TEST(FrameworkScores, PercentAndCounts) {
  using S = std::vector<std::string>;
  // Percent is passes over the total without the na results, cut and not rounded to one decimal: 2
  // of 3 is 66.66… and gives 66.6, 1 of 7 is 14.28… and gives 14.2. Customer results stay in the
  // divisor, so one pass and one customer give 50, while pass, partial and na also give 50 because
  // na drops out. With na results alone nothing is left to divide by, and the percentage is 0.
  // Unknown and empty statuses count as open.
  const struct {
    S statuses;
    double percent;
    int pass, open, na, customer;
  } cases[] = {
      {{"pass", "pass", "fail"}, 66.6, 2, 0, 0, 0},
      {{"pass", "pass", "pass", "pass", "pass", "fail"}, 83.3, 5, 0, 0, 0},
      {{"na", "manual_na"}, 0, 0, 0, 2, 0},
      {{"pass", "manual_done"}, 100, 2, 0, 0, 0},
      {{"pass", "customer"}, 50, 1, 0, 0, 1},
      {{"pass", "partial", "na"}, 50, 1, 0, 1, 0},
      {{"manual_open", "later", ""}, 0, 0, 3, 0, 0},
      {{"pass", "fail", "fail", "fail", "fail", "fail", "fail"}, 14.2, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    std::vector<CheckResult> rs;
    for (const std::string& st : c.statuses) rs.push_back(result(st));
    const fwScore s = scoreOf(rs, "iso27001");
    EXPECT_EQ(s.Total, static_cast<int>(c.statuses.size()));
    EXPECT_DOUBLE_EQ(s.Percent, c.percent);
    EXPECT_EQ(s.Pass, c.pass);
    EXPECT_EQ(s.Open, c.open);
    EXPECT_EQ(s.NA, c.na);
    EXPECT_EQ(s.Customer, c.customer);
    // Fail and Partial have no column of their own, so this sum is what checks them: in the first
    // row 3 = 2 passes + 1 fail. A status that was counted twice or not at all would break it.
    EXPECT_EQ(s.Total, s.Pass + s.Fail + s.Partial + s.Open + s.NA + s.Customer);
  }
}

TEST(FrameworkScores, WhichResultsCount) {
  // The first four map an iso27001 control and make up its total of 4. The fifth names only nis2.
  // An empty responsibility counts as the customer's, which is why Cust is 2 below.
  const std::vector<CheckResult> rs{
      result("pass", "msp"),
      result("fail", "shared"),
      result("fail", "customer"),
      result("fail", "", {{"iso27001", {"A.5.2"}}, {"nis2", {}}}),
      result("fail", "msp", {{"nis2", {"Art.23"}}}),
  };
  const std::vector<fwScore> all = scoreFrameworks(rs);
  ASSERT_EQ(all.size(), frameworks().size());
  // Reading by index relies on scores coming in the order of frameworks(), with iso27001 first and
  // nis2 second.
  const fwScore& iso = all[0];
  EXPECT_EQ(iso.ID, "iso27001");
  EXPECT_EQ(iso.Name, "ISO/IEC 27001:2022");
  EXPECT_EQ(iso.Total, 4);
  EXPECT_EQ(iso.MSP, 1);
  EXPECT_EQ(iso.Shared, 1);
  EXPECT_EQ(iso.Cust, 2);
  EXPECT_EQ(iso.Fail, 3);
  // The present but empty nis2 entry does not count.
  EXPECT_EQ(all[1].Total, 1);

  // No results still give one zeroed score per framework, so a caller can show every framework
  // without a special case.
  const std::vector<fwScore> empty = scoreFrameworks({});
  ASSERT_EQ(empty.size(), 8u);
  for (size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i].ID, frameworks()[i].ID);
    EXPECT_EQ(empty[i].Total, 0);
    EXPECT_EQ(empty[i].Percent, 0);
  }
}

TEST(FrameworkScores, WholeCataloguePassing) {
  std::vector<CheckResult> rs;
  for (const ComplianceCheck& c : complianceCatalog()) {
    // The result starts as a copy of the catalogue entry, which brings its maps and responsibility
    // along; only the status has to be set.
    CheckResult r{c};
    r.Status = "pass";
    rs.push_back(std::move(r));
  }
  std::map<std::string, int> totals;
  for (const fwScore& s : scoreFrameworks(rs)) {
    totals[s.ID] = s.Total;
    EXPECT_EQ(s.Percent, 100) << s.ID;
    EXPECT_EQ(s.MSP + s.Shared + s.Cust, s.Total) << s.ID;
  }
  // Each number is how many catalogue checks map to that framework, so adding a check or a mapping
  // changes it. Comparing whole maps also catches a framework that is missing or new.
  EXPECT_EQ(totals, (std::map<std::string, int>{{"iso27001", 122},
                                                {"nis2", 73},
                                                {"grundschutz", 113},
                                                {"cis", 101},
                                                {"nist", 120},
                                                {"dsgvo", 42},
                                                {"cism365", 46},
                                                {"tom", 106}}));
}

TEST(Chapters, SortedCategories) {
  std::vector<CheckResult> rs;
  for (const ComplianceCheck& c : complianceCatalog()) rs.push_back(CheckResult{c});
  // The order is a fixed one and not alphabetical: "Identität & Zugriff" stands before "Geräte".
  EXPECT_EQ(sortedCategories(rs), (std::vector<std::string>{
                                      "Identität & Zugriff",
                                      "Geräte",
                                      "Daten & E-Mail",
                                      "Protokollierung & Erkennung",
                                      "Notfall & Wiederherstellung",
                                      "Governance & Organisation",
                                      "Datenschutz",
                                      "Dienstleister-Nachweise",
                                      "Technische Baseline – Endgeräte",
                                      "Technische Baseline – Identität & Zugriff",
                                      "Technische Baseline – E-Mail",
                                      "Technische Baseline – Protokollierung",
                                      "Technische Baseline – SharePoint/OneDrive",
                                      "Technische Baseline – Teams",
                                  }));
  // A category outside the order comes first; each category appears once.
  CheckResult odd;
  odd.Cat = "Sonstiges";
  rs.push_back(odd);
  rs.push_back(odd);
  const std::vector<std::string> cats = sortedCategories(rs);
  // 14 known categories plus the odd one, which was added twice.
  ASSERT_EQ(cats.size(), 15u);
  EXPECT_EQ(cats.front(), "Sonstiges");
  EXPECT_TRUE(sortedCategories({}).empty());
}

}  // namespace
}  // namespace pelkar
