// The coverage matrix over the registers and dispositions of the start-up, with a small
// index of fixture checks in place of the catalogue.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compliance/coverage.h"
#include "compliance/registers.h"

namespace pelkar {
namespace {

// Runs coverageMatrix over a handful of made-up checks and compares its rows and summary with
// fixed values. The fixture builds the checks anew for each test, together with an index of
// pointers to them; a test hands over a framework name, a list of results and that index. One test
// follows single controls through many combinations of results, another looks at the totals and
// the JSON form, and the last at the German labels, which need no fixture.
CheckResult covResult(std::string id, std::string status) {
  CheckResult r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  return r;
}

class ComplianceCoverage : public ::testing::Test {
 protected:
  ComplianceCoverage() {
    // The control ids lie close together on purpose: A.5.10 begins with the text of A.5.1, and
    // 10.1 with that of 1, so a plain prefix comparison would count them under the wrong control.
    // 4.3 and Art.32(1)(b), in contrast, do belong under 4 and Art.32.
    const std::pair<const char*, CheckMaps> fixtures[] = {
        {"k1", {{"iso27001", {"A.5.15"}}}},
        {"k2", {{"iso27001", {"A.5.15"}}}},
        {"k3", {{"iso27001", {"A.5.15"}}}},
        {"k4", {{"iso27001", {"A.5.15"}}}},
        {"k10", {{"iso27001", {"A.5.10"}}}},
        {"k-media", {{"iso27001", {"A.7.10"}}}},
        {"k-clause", {{"iso27001", {"4.3"}}}},
        {"k-art", {{"dsgvo", {"Art.32(1)(b)"}}}},
        {"k-malware", {{"cis", {"10.1"}}}},
        {"k-access", {{"cis", {"6.3", "6.4"}}, {"iso27001", {"A.5.15"}}}},
    };
    for (const auto& [id, maps] : fixtures) {
      checks_.push_back({.ID = id, .Title = std::string("Prüfung ") + id, .Maps = maps});
    }
    // Filled only after the last push_back: growth of the vector may move its elements, and
    // pointers taken earlier would then dangle.
    for (const ComplianceCheck& c : checks_) index_[c.ID] = &c;
  }

  // Owns the checks that index_ points into, so it must not change once the constructor is done.
  std::vector<ComplianceCheck> checks_;
  std::map<std::string, const ComplianceCheck*, std::less<>> index_;
};

TEST_F(ComplianceCoverage, RowsOfOneControl) {
  struct Case {
    const char* name;
    const char* fw;
    const char* control;
    std::vector<std::pair<const char*, const char*>> results;  // check id, status
    // The status of the row follows its weakest results: one fail makes it open even beside a
    // pass, and a partial or manual_open makes it partial. A row whose results are all na is
    // covered.
    const char* status;
    // The verdict takes the best-ranked result instead. Pass and na give na although the pass
    // comes first; manual_done and pass rank equal, so the earlier one stays.
    const char* verdict;
    // Titles rather than ids, in the order of the results, with one entry per matching reference:
    // k-access names 6.3 and 6.4 and so appears twice under 6.
    std::vector<std::string> checks;
    const char* reason;
  };
  const Case cases[] = {
      {"only not applicable",
       "iso27001",
       "A.5.15",
       {{"k1", "na"}, {"k2", "manual_na"}},
       "covered",
       "na",
       {"Prüfung k1", "Prüfung k2"},
       ""},
      {"pass and na",
       "iso27001",
       "A.5.15",
       {{"k1", "pass"}, {"k2", "na"}},
       "covered",
       "na",
       {"Prüfung k1", "Prüfung k2"},
       ""},
      {"pass customer partial",
       "iso27001",
       "A.5.15",
       {{"k1", "pass"}, {"k2", "customer"}, {"k3", "partial"}},
       "partial",
       "pass",
       {"Prüfung k1", "Prüfung k2", "Prüfung k3"},
       ""},
      {"and one fail",
       "iso27001",
       "A.5.15",
       {{"k1", "pass"}, {"k2", "customer"}, {"k3", "partial"}, {"k4", "fail"}},
       "open",
       "pass",
       {"Prüfung k1", "Prüfung k2", "Prüfung k3", "Prüfung k4"},
       ""},
      {"earliest of equal ranks",
       "iso27001",
       "A.5.15",
       {{"k1", "manual_done"}, {"k2", "pass"}, {"k3", "manual_open"}},
       "partial",
       "manual_done",
       {"Prüfung k1", "Prüfung k2", "Prüfung k3"},
       ""},
      {"a result without check is ignored",
       "iso27001",
       "A.5.15",
       {{"unknown", "fail"}, {"k1", "pass"}},
       "covered",
       "pass",
       {"Prüfung k1"},
       ""},
      {"A.5.10 is no part of A.5.1", "iso27001", "A.5.1", {{"k10", "pass"}}, "gap", "", {}, ""},
      {"A.5.10 itself",
       "iso27001",
       "A.5.10",
       {{"k10", "pass"}},
       "covered",
       "pass",
       {"Prüfung k10"},
       ""},
      {"clause 4 by 4.3",
       "iso27001",
       "4",
       {{"k-clause", "fail"}},
       "open",
       "fail",
       {"Prüfung k-clause"},
       ""},
      {"Art.32 by Art.32(1)(b)",
       "dsgvo",
       "Art.32",
       {{"k-art", "pass"}},
       "covered",
       "pass",
       {"Prüfung k-art"},
       ""},
      {"10.1 is no part of CIS 1", "cis", "1", {{"k-malware", "pass"}}, "gap", "", {}, ""},
      {"10.1 is part of CIS 10",
       "cis",
       "10",
       {{"k-malware", "pass"}},
       "covered",
       "pass",
       {"Prüfung k-malware"},
       ""},
      {"one check twice under CIS 6",
       "cis",
       "6",
       {{"k-access", "pass"}},
       "covered",
       "pass",
       {"Prüfung k-access", "Prüfung k-access"},
       ""},
      {"physical without reason", "iso27001", "A.7.1", {}, "physical", "", {}, ""},
      {"physical with reason",
       "iso27001",
       "A.7.14",
       {},
       "physical",
       "",
       {},
       "Physische Entsorgung beim Kunden; Fernlöschung/Zurücksetzen über Intune unterstützt"},
      {"a covered control drops its disposition",
       "iso27001",
       "A.7.10",
       {{"k-media", "pass"}},
       "covered",
       "pass",
       {"Prüfung k-media"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CheckResult> results;
    for (const auto& [id, status] : c.results) results.push_back(covResult(id, status));
    const Coverage cov = coverageMatrix(c.fw, results, index_);
    // Rows without any result are returned too, so the matrix is as long as the register of the
    // framework.
    ASSERT_EQ(cov.rows.size(), controlRegistry().at(c.fw).size());
    const auto row = std::find_if(cov.rows.begin(), cov.rows.end(),
                                  [&](const covRow& r) { return r.ID == c.control; });
    // Stops the test before a missing row is dereferenced below.
    ASSERT_NE(row, cov.rows.end());
    EXPECT_EQ(row->Status, c.status);
    EXPECT_EQ(row->Verdict, c.verdict);
    EXPECT_EQ(row->Checks, c.checks);
    EXPECT_EQ(row->Reason, c.reason);
  }
}

TEST_F(ComplianceCoverage, SummaryAndJson) {
  // Without results the TOM register shows its two dispositions and ten gaps.
  const Coverage tom = coverageMatrix("tom", {}, index_);
  ASSERT_EQ(tom.rows.size(), 12u);
  EXPECT_EQ(tom.rows[0].ID, "TOM.1");
  EXPECT_EQ(tom.rows[0].Title, "Zutrittskontrolle");
  EXPECT_EQ(tom.rows[0].Theme, "Technisch-organisatorische Maßnahmen");
  EXPECT_EQ(tom.summary,
            (std::map<std::string, int, std::less<>>{{"gap", 10}, {"physical", 1}, {"msp", 1}}));

  const Coverage iso = coverageMatrix("iso27001", {covResult("k-access", "pass")}, index_);
  // Each row counts under exactly one status, so the counts must add up to the number of rows.
  int rows = 0;
  for (const auto& [status, n] : iso.summary) rows += n;
  EXPECT_EQ(rows, 100);
  // k-access also refers to two CIS entries; only its reference to A.5.15 may count here.
  EXPECT_EQ(iso.summary.at("covered"), 1);

  // A row without checks carries null for them, not an empty array, so a reader of the JSON must
  // accept both forms.
  const nlohmann::json gap = iso.rows[7];  // A.5.1
  EXPECT_EQ(gap, nlohmann::json::parse(R"({"id": "A.5.1",
      "title": "Richtlinien zur Informationssicherheit", "theme": "Organisatorisch",
      "status": "gap", "checks": null, "reason": "", "verdict": ""})"));
  const auto covered = std::find_if(iso.rows.begin(), iso.rows.end(),
                                    [](const covRow& r) { return r.ID == "A.5.15"; });
  EXPECT_EQ(nlohmann::json(*covered)["checks"], nlohmann::json::array({"Prüfung k-access"}));

  // An unknown framework gives an empty matrix instead of an error, even when results are passed
  // in.
  for (const char* fw : {"", "nope"}) {
    const Coverage none = coverageMatrix(fw, {covResult("k1", "pass")}, index_);
    EXPECT_TRUE(none.rows.empty()) << fw;
    EXPECT_TRUE(none.summary.empty()) << fw;
  }
}

TEST(ComplianceCoverageLabels, EveryRowStatusHasALabel) {
  EXPECT_EQ(covLabelDE().at("shared"), "Gemeinsam");
  EXPECT_EQ(covLabelDE().at("gap"), "Offen");
  EXPECT_EQ(covLabelDE().at("physical"), "Physisch · Standort Kunde");
  for (const char* s : {"covered", "partial", "open"}) EXPECT_TRUE(covLabelDE().contains(s));
  // Walks the real dispositions, so a new one with a status that has no label fails here and is
  // named by its id.
  for (const auto& [id, d] : dispositions()) EXPECT_TRUE(covLabelDE().contains(d.Status)) << id;
  // A verdict is not a row status; the labels are keyed by the latter.
  EXPECT_FALSE(covLabelDE().contains("pass"));
}

}  // namespace
}  // namespace pelkar
