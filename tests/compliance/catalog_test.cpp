// The compliance catalogue after the start-up: the baseline's checks, the frameworks, the CIS
// Microsoft 365 register with its dispositions, and the evaluation over the catalogue.

#include <gtest/gtest.h>

#include <algorithm>

#include "compliance/catalog.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

TEST(ComplianceCatalog, BaselineChecksFollowTheOwnChecks) {
  const auto& cat = complianceCatalog();
  ASSERT_EQ(cat.size(), 64u);
  EXPECT_EQ(cat[0].ID, "mfa-all");
  size_t technical = 0;
  for (size_t i = 1; i < cat.size(); ++i) {
    const ComplianceCheck& c = cat[i];
    const BaselineReq& r = baselineCatalog()[i - 1];
    EXPECT_EQ(c.ID, r.ID);
    EXPECT_EQ(c.Cat, "Technische Baseline – " + r.Area);
    EXPECT_EQ(c.Title, r.Title);
    EXPECT_EQ(c.Desc, r.Desc);
    EXPECT_EQ(c.Sev, r.Sev);
    EXPECT_EQ(c.Resp, "msp");
    EXPECT_EQ(c.Maps, CheckMaps(r.Maps.begin(), r.Maps.end())) << c.ID;
    technical += c.Kind == "technical";
    EXPECT_EQ(catalogByID().at(c.ID), &c);
  }
  EXPECT_EQ(technical, 63u);
  EXPECT_EQ(cat[1].Cat, "Technische Baseline – Endgeräte");
  EXPECT_EQ(cat.back().Cat, "Technische Baseline – Teams");
  // The check of the compliance subsystem's own gets its CIS control beside its own maps.
  EXPECT_EQ(catalogByID().at("mfa-all")->Maps,
            (CheckMaps{{"iso27001", {"A.8.5"}}, {"cism365", {"5.2.3.4"}}}));
  EXPECT_FALSE(catalogByID().at("bl-encryption")->Maps.contains("cism365"));
  EXPECT_EQ(catalogByID().at("bl-weak-mfa")->Maps.at("cism365"),
            (std::vector<std::string>{"5.2.3.5", "5.2.3.6", "5.2.3.7"}));
}

TEST(ComplianceCatalog, Frameworks) {
  const auto& fw = frameworks();
  ASSERT_EQ(fw.size(), 8u);
  const char* ids[] = {"iso27001", "nis2", "grundschutz", "cis", "nist", "dsgvo", "cism365", "tom"};
  for (size_t i = 0; i < fw.size(); ++i) {
    EXPECT_EQ(fw[i].ID, ids[i]);
    EXPECT_EQ(frameworkName().at(fw[i].ID), fw[i].Name);
  }
  EXPECT_EQ(fw[6].Name, "CIS Microsoft 365 v6");
  EXPECT_EQ(fw[6].Note, "Foundations Benchmark v6.0.1 (L1/L2)");
  EXPECT_FALSE(frameworkName().contains("cis365"));
}

TEST(ComplianceCatalog, CisM365Register) {
  const std::vector<ctrlDef>& reg = controlRegistry().at("cism365");
  ASSERT_EQ(reg.size(), 129u);
  EXPECT_EQ(reg[0].ID, "1.1.1");
  EXPECT_EQ(reg[0].Title, "Administratorkonten nur in der Cloud");
  EXPECT_EQ(reg.back().ID, "9.1");
  const auto pim =
      std::find_if(reg.begin(), reg.end(), [](const ctrlDef& c) { return c.ID == "5.3.1"; });
  ASSERT_NE(pim, reg.end());
  EXPECT_EQ(pim->Theme, "5 Entra ID");

  EXPECT_EQ(dispositions().at("1.3.6").Status, "na");
  EXPECT_EQ(dispositions().at("1.3.6").Reason, "Nur mit E5-Lizenz");
  EXPECT_EQ(dispositions().at("2.4.2").Status, "msp");
  EXPECT_EQ(dispositions().at("2.4.2").Reason,
            "Standardschutz ist umgesetzt; strenger Schutz für besonders gefährdete Konten nach "
            "Bedarf");
  EXPECT_EQ(dispositions().at("8.5.9").Status, "customer");

  // Every control is covered by a check or explained, except those left to later checks.
  size_t covered = 0;
  for (const ctrlDef& c : reg) {
    const bool byCheck = std::any_of(
        complianceCatalog().begin(), complianceCatalog().end(), [&](const ComplianceCheck& k) {
          const auto it = k.Maps.find("cism365");
          if (it == k.Maps.end()) return false;
          return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& id) {
            return id == c.ID || id.starts_with(c.ID + ".") || id.starts_with(c.ID + "(");
          });
        });
    covered += byCheck;
    EXPECT_FALSE(byCheck && dispositions().contains(c.ID)) << c.ID;
  }
  EXPECT_EQ(covered, 80u);  // every id of the mapping once
}

TEST(ComplianceCatalog, EvaluationOverTheCatalogue) {
  testing::TempDir tmp;
  setenv("PELKAR_MACHINE_KEY_FILE", tmp.file("mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", tmp.file("uk").c_str(), 1);
  auto store = OpenStore(DataDir(tmp.file("daten"), MasterKeys{tmp.file("mk"), tmp.file("uk")}));
  Obj org;
  org.ID = "o1";
  org.Class = "Organisation";
  org.P["baseline"] = Json::parse(R"({
    "fw-win": {"ok": true, "known": true, "detail": "ein"},
    "fw-mac": {"ok": true, "known": true, "detail": "ein"},
    "enc-win": {"known": true, "detail": "aus"}})");
  store->Read([&](const Tx& tx) {
    const std::vector<CheckResult> res = evalCompliance(tx, org);
    ASSERT_EQ(res.size(), complianceCatalog().size());
    EXPECT_EQ(res[0].ID, "mfa-all");
    EXPECT_EQ(res[0].Status, "");  // its own evaluation is not part of the baseline
    const auto find = [&](std::string_view id) {
      return *std::find_if(res.begin(), res.end(),
                           [&](const CheckResult& r) { return r.ID == id; });
    };
    EXPECT_EQ(find("bl-firewall").Status, "pass");
    EXPECT_EQ(find("bl-firewall").Value, "✓ Windows: ein · ✓ macOS: ein");
    EXPECT_EQ(find("bl-firewall").Kind, "technical");
    EXPECT_EQ(find("bl-encryption").Status, "partial");
    EXPECT_EQ(find("bl-pim").Status, "manual_open");

    // The Microsoft 365 subsystem reads the same through its link.
    const std::vector<ComplianceOutcome> linked = complianceResults(tx, org);
    ASSERT_EQ(linked.size(), res.size());
    for (size_t i = 0; i < res.size(); ++i) {
      EXPECT_EQ(linked[i].ID, res[i].ID);
      EXPECT_EQ(linked[i].Status, res[i].Status);
      EXPECT_EQ(linked[i].Value, res[i].Value);
    }
  });
}

}  // namespace
}  // namespace pelkar
