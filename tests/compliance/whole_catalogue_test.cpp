// The assembled tables together: the coverage every framework reaches when all checks pass,
// and the links between the catalogue, the document register and the baseline.

#include <gtest/gtest.h>

#include <set>

#include "compliance/catalog.h"
#include "compliance/coverage.h"
#include "compliance/documents.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"

namespace pelkar {
namespace {

// Gives every catalogue check the status "pass". With `withBaseline` false it leaves out the
// checks whose ID is also the ID of a baseline requirement, which shows what the remaining checks
// cover on their own.
std::vector<CheckResult> passing(bool withBaseline) {
  std::set<std::string, std::less<>> baselineIDs;
  for (const BaselineReq& r : baselineCatalog()) baselineIDs.insert(r.ID);
  std::vector<CheckResult> out;
  for (const ComplianceCheck& c : complianceCatalog()) {
    if (!withBaseline && baselineIDs.contains(c.ID)) continue;
    CheckResult r{c};
    r.Status = "pass";
    out.push_back(std::move(r));
  }
  return out;
}

// Returns a text that is no status when the control has no row, so a missing control fails the
// comparison and is named in the message.
std::string statusOf(const Coverage& cov, std::string_view control) {
  for (const covRow& r : cov.rows) {
    if (r.ID == control) return r.Status;
  }
  return "(fehlt)";
}

TEST(WholeCatalogue, CoverageWhenEveryCheckPasses) {
  const std::vector<CheckResult> all = passing(true);
  for (const char* fw : {"iso27001", "nis2", "grundschutz", "cis", "nist", "dsgvo", "tom"}) {
    const Coverage cov = coverageMatrix(fw, all);
    EXPECT_FALSE(cov.rows.empty()) << fw;
    // The summary holds only statuses that occur, so the absence of the key means that no control
    // is a gap.
    EXPECT_FALSE(cov.summary.contains("gap")) << fw;
  }

  // Comparing the whole map also rules out any further status. The counts add up to 100 rows.
  const std::map<std::string, int, std::less<>> iso = {
      {"covered", 65}, {"customer", 13}, {"physical", 11}, {"na", 8}, {"shared", 2}, {"msp", 1}};
  EXPECT_EQ(coverageMatrix("iso27001", all).summary, iso);
  // Without the baseline's checks, "A.7.7" and "A.8.22" fall back to their dispositions.
  const Coverage own = coverageMatrix("iso27001", passing(false));
  EXPECT_EQ(own.summary.at("covered"), 63);
  // The number of rows stays at 100, as 63 + 37 shows: two controls change their status, but none
  // disappears.
  EXPECT_EQ(int(own.rows.size()) - own.summary.at("covered"), 37);
  EXPECT_FALSE(own.summary.contains("gap"));

  const std::map<std::string, int, std::less<>> nist = {{"covered", 19}, {"shared", 3}};
  EXPECT_EQ(coverageMatrix("nist", all).summary, nist);
  EXPECT_EQ(statusOf(coverageMatrix("nist", all), "RS.MI"), "covered");

  // Even with every check passing, some controls keep a status other than "covered", such as "na",
  // "customer" or "physical".
  EXPECT_EQ(statusOf(coverageMatrix("cis", all), "16"), "na");
  const Coverage dsgvo = coverageMatrix("dsgvo", all);
  for (const char* art : {"Art.6", "Art.35", "Art.15"}) EXPECT_EQ(statusOf(dsgvo, art), "customer");
  const Coverage tom = coverageMatrix("tom", all);
  EXPECT_EQ(statusOf(tom, "TOM.1"), "physical");
  EXPECT_EQ(statusOf(tom, "TOM.8"), "msp");
}

TEST(WholeCatalogue, DocumentTablesReachTheReadinessReport) {
  const ComplianceTables& t = complianceTables();
  // These sizes change with every entry added to or removed from the tables.
  EXPECT_EQ(t.checkBaseline.size(), 11u);
  EXPECT_EQ(t.checkDocs.size(), 25u);
  EXPECT_EQ(t.auditDocs.size(), 62u);
}

TEST(WholeCatalogue, EveryNonTechnicalCheckIsDecidedByBaselineOrDocuments) {
  std::set<std::string, std::less<>> reqs;
  for (const BaselineReq& r : baselineCatalog()) reqs.insert(r.ID);

  int nonTechnical = 0;
  for (const ComplianceCheck& c : complianceCatalog()) {
    if (c.Kind == "technical") continue;
    ++nonTechnical;
    // One of the two links is enough; a check with neither would have nothing to decide it.
    EXPECT_TRUE(checkBaseline().contains(c.ID) || checkDocs().contains(c.ID)) << c.ID;
  }
  // Also makes sure the loop above really tested something.
  EXPECT_EQ(nonTechnical, 33);

  // The opposite direction: a link left behind by a renamed check or document would go unnoticed
  // above, since that loop starts from the catalogue.
  for (const auto& [check, keys] : checkDocs()) {
    EXPECT_TRUE(catalogByID().contains(check)) << check;
    for (const std::string& k : keys) EXPECT_NE(auditDocByKey(k), nullptr) << check << " → " << k;
  }
  for (const auto& [check, ids] : checkBaseline()) {
    EXPECT_TRUE(catalogByID().contains(check)) << check;
    for (const std::string& id : ids) EXPECT_TRUE(reqs.contains(id)) << check << " → " << id;
  }
}

}  // namespace
}  // namespace pelkar
