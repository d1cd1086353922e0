// The compliance catalogue after the start-up: the own and the baseline's checks with their
// mappings, the frameworks, the CIS Microsoft 365 register with its dispositions, and the
// evaluation over the catalogue.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "compliance/catalog.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// The subsystem's own 60 checks come first, the automatic ones ahead of the provider's
// evidence, then one check per baseline requirement in the baseline's order.
TEST(ComplianceCatalog, Order) {
  const auto& cat = complianceCatalog();
  // The first size ties the catalogue to the baseline, the second pins the total. Together they
  // fix the baseline at 63 requirements, so adding one means changing the 123.
  ASSERT_EQ(cat.size(), 60 + baselineCatalog().size());
  ASSERT_EQ(cat.size(), 123u);
  // Positions are counted from 1, hence the minus one in the lookup. They mark the edges of the
  // groups, so a check that slips into a neighbouring group moves at least one of them.
  const struct {
    size_t no;
    const char* id;
  } at[] = {{1, "mfa-all"},        {46, "threat-intel"},  {47, "laps"},
            {52, "sec-incidents"}, {53, "prov-dpa"},      {56, "prov-operations"},
            {57, "vvt"},           {60, "data-transfer"}, {61, "bl-encryption"}};
  for (const auto& c : at) EXPECT_EQ(cat[c.no - 1].ID, c.id) << c.no;
  EXPECT_TRUE(autoChecks().empty());

  for (size_t i = 60; i < cat.size(); ++i) {
    // The own checks take up the indexes 0 to 59, so catalogue entry 60 belongs to requirement 0.
    const ComplianceCheck& c = cat[i];
    const BaselineReq& r = baselineCatalog()[i - 60];
    EXPECT_EQ(c.ID, r.ID);
    EXPECT_EQ(c.Cat, "Technische Baseline – " + r.Area);
    EXPECT_EQ(c.Title, r.Title);
    EXPECT_EQ(c.Desc, r.Desc);
    EXPECT_EQ(c.Sev, r.Sev);
    EXPECT_EQ(c.Resp, "msp");
    EXPECT_EQ(c.Kind, "technical");
    // The expected mappings start from those of the requirement itself. Where the CIS Microsoft
    // 365 map has a row for the id, that row sets the "cism365" entry, split by mp just like the
    // mappings of the own checks.
    CheckMaps want(r.Maps.begin(), r.Maps.end());
    if (const auto row = cisM365Map().find(r.ID); row != cisM365Map().end()) {
      want["cism365"] = mp({"cism365", row->second}).at("cism365");
    }
    EXPECT_EQ(c.Maps, want) << c.ID;
  }
  EXPECT_EQ(cat.back().Cat, "Technische Baseline – Teams");

  // Equal sizes prove that the ids are unique, since a duplicate would collapse into one key.
  ASSERT_EQ(catalogByID().size(), cat.size());
  // Compares addresses, not contents: the index must point into the catalogue itself. It would
  // dangle if the catalogue were reallocated after the index was built.
  for (const ComplianceCheck& c : cat) EXPECT_EQ(catalogByID().at(c.ID), &c) << c.ID;
}

// A transcription fault shows as a field outside its closed set, an empty text or a control id
// with a blank (the ids are split at commas as they stand).
TEST(ComplianceCatalog, EveryCheckIsWellFormed) {
  const std::set<std::string> kinds{"technical", "organizational", "provider"};
  const std::set<std::string> resps{"msp", "shared", "customer"};
  const std::set<std::string> sevs{"high", "medium", "low"};
  // Applies to the own checks only; the baseline's categories carry the area in their name and are
  // compared in the Order test.
  const std::set<std::string> ownCats{"Identität & Zugriff",
                                      "Geräte",
                                      "Daten & E-Mail",
                                      "Protokollierung & Erkennung",
                                      "Notfall & Wiederherstellung",
                                      "Governance & Organisation",
                                      "Dienstleister-Nachweise",
                                      "Datenschutz"};
  std::map<std::string, int> byKind;
  for (size_t i = 0; i < complianceCatalog().size(); ++i) {
    const ComplianceCheck& c = complianceCatalog()[i];
    SCOPED_TRACE(c.ID);
    ++byKind[c.Kind];
    EXPECT_TRUE(kinds.contains(c.Kind));
    EXPECT_TRUE(resps.contains(c.Resp));
    EXPECT_TRUE(sevs.contains(c.Sev));
    EXPECT_FALSE(c.Title.empty());
    EXPECT_FALSE(c.Desc.empty());
    if (i < 60) {
      EXPECT_TRUE(ownCats.contains(c.Cat));
      EXPECT_FALSE(c.Maps.empty());
    }
    // Works in both directions: a provider check filed under another category fails here, and so
    // does another kind filed under this one.
    EXPECT_EQ(c.Cat == "Dienstleister-Nachweise", c.Kind == "provider");
    for (const auto& [fw, ids] : c.Maps) {
      EXPECT_TRUE(frameworkName().contains(fw)) << fw;
      EXPECT_FALSE(ids.empty()) << fw;
      for (const std::string& id : ids) {
        EXPECT_FALSE(id.empty()) << fw;
        // A blank left behind after a comma would become part of the id, and that id would then
        // equal no control in a register.
        EXPECT_EQ(id.find(' '), std::string::npos) << fw << " '" << id << "'";
      }
    }
  }
  // The kinds add up to 123. The 63 baseline checks are all technical, which leaves 27 technical
  // ones among the own 60.
  EXPECT_EQ(byKind, (std::map<std::string, int>{
                        {"technical", 90}, {"organizational", 29}, {"provider", 4}}));
}

TEST(ComplianceCatalog, AssembledKindsAndMappings) {
  using Ids = std::vector<std::string>;
  // Declared organisational, measured automatically once the automatic checks are in.
  EXPECT_EQ(nowTechnical().size(), 6u);
  for (const std::string& id : nowTechnical()) {
    EXPECT_EQ(catalogByID().at(id)->Kind, "technical") << id;
  }
  // Searches the list itself instead of the index, so the changed kind is seen to have reached the
  // catalogue entry.
  const auto ca =
      std::find_if(complianceCatalog().begin(), complianceCatalog().end(),
                   [](const ComplianceCheck& c) { return c.ID == "conditional-access"; });
  ASSERT_NE(ca, complianceCatalog().end());
  EXPECT_EQ(ca->Kind, "technical");
  // The counterpart: a check that is not in nowTechnical keeps its declared kind.
  EXPECT_EQ(catalogByID().at("least-privilege")->Kind, "organizational");

  EXPECT_EQ(tomMap().size(), 49u);
  // Among the own checks only those of tomMap; baseline checks bring their own.
  size_t withTom = 0;
  // Adds a bool, so each check with a "tom" entry counts one. The sum equals the size of tomMap,
  // so no row of it is lost on an id that does not exist.
  for (size_t i = 0; i < 60; ++i) withTom += complianceCatalog()[i].Maps.contains("tom");
  EXPECT_EQ(withTom, 49u);

  const struct {
    const char* id;
    const char* fw;
    // The order matters in the comparison: "TOM.9" stands before "TOM.4" because ids are kept as
    // written and not sorted. Short forms such as "(j)" also stay as they are after the split.
    Ids want;  // empty: no entry for the framework
  } cases[] = {
      {"offboarding", "tom", {"TOM.2", "TOM.3"}},
      {"event-reporting", "tom", {}},
      {"device-encryption", "tom", {"TOM.9", "TOM.4"}},
      {"conditional-access", "nis2", {"Art.21(2)(a)", "(j)"}},
      {"conditional-access", "iso27001", {"A.8.5", "A.8.20", "A.5.15"}},
      {"monitoring", "nis2", {"Art.21(2)(a)", "(b)"}},
      {"mfa-all", "cism365", {"5.2.3.4"}},
      {"stale-accounts", "cism365", {}},
      {"laps", "dsgvo", {"Art.32(1)(b)"}},
      {"sec-incidents", "nis2", {"Art.21(2)(b)", "Art.23"}},
      {"dpo", "dsgvo", {"Art.37", "Art.38", "Art.39"}},
      {"retention", "cis", {}},
      {"prov-operations", "iso27001", {"A.5.37", "A.8.8", "A.8.13", "A.8.16"}},
  };
  for (const auto& c : cases) {
    const CheckMaps& maps = catalogByID().at(c.id)->Maps;
    const auto it = maps.find(c.fw);
    if (c.want.empty()) {
      EXPECT_EQ(it, maps.end()) << c.id << " " << c.fw;
    } else {
      // Must stop the test before the iterator is dereferenced.
      ASSERT_NE(it, maps.end()) << c.id << " " << c.fw;
      EXPECT_EQ(it->second, c.want) << c.id << " " << c.fw;
    }
  }
}

TEST(ComplianceCatalog, JsonAndLabels) {
  // Frameworks are serialised with capitalised keys, checks with lower-case ones, and "Cat"
  // becomes "category". Readers of the JSON depend on these names.
  const Json fw = frameworks()[0];
  EXPECT_EQ(fw, Json::parse(R"({"ID":"iso27001","Name":"ISO/IEC 27001:2022",
                                "Note":"Annex-A-Controls"})"));
  const ComplianceCheck& off = *catalogByID().at("offboarding");
  Json want = Json::parse(R"js({"id":"offboarding","category":"Identität & Zugriff",
    "title":"Geregelter Austrittsprozess","kind":"technical","responsible":"msp",
    "severity":"medium",
    "maps":{"iso27001":["A.6.5","A.5.11"],"nis2":["Art.21(2)(i)"],"grundschutz":["ORP.4"],
            "cis":["6.2"],"nist":["PR.AA"],"dsgvo":["Art.32"],"tom":["TOM.2","TOM.3"]}})js");
  // Taken from the check itself to avoid repeating the long text, so this proves the key and not
  // the wording.
  want["desc"] = off.Desc;
  EXPECT_EQ(Json(off), want);
  // A check without mappings must give an empty object and not null, so a reader can iterate over
  // it without a special case.
  EXPECT_EQ(Json(ComplianceCheck{}).at("maps"), Json::object());

  EXPECT_EQ(frameworkName().at("tom"), "DSGVO – TOMs (Art. 32)");
  // Names are found by the exact id; a prefix is not enough.
  EXPECT_FALSE(frameworkName().contains("iso"));

  // Status words are matched with their case. An unknown or empty one gives an empty label instead
  // of an error.
  const struct {
    const char* status;
    const char* label;
  } labels[] = {{"pass", "Erfüllt"},
                {"fail", "Nicht erfüllt"},
                {"partial", "Teilweise"},
                {"na", "Nicht zutreffend"},
                {"manual_na", "Nicht zutreffend"},
                {"manual_done", "Nachweis vorhanden"},
                {"manual_open", "Offen"},
                {"customer", "Beim Kunden offen"},
                {"Pass", ""},
                {"", ""}};
  for (const auto& l : labels) EXPECT_EQ(statusLabelDE(l.status), l.label) << l.status;
}

// The order is part of the contract here, and the name index must agree with the list.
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
  // Guards the dereference that follows.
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
    // A control is covered by its own id or by a finer one below it. For "9.1" both "9.1.2" and
    // "9.1(a)" would match, but "9.10" would not, because the prefix is tested with its dot or
    // bracket.
    const bool byCheck = std::any_of(
        complianceCatalog().begin(), complianceCatalog().end(), [&](const ComplianceCheck& k) {
          const auto it = k.Maps.find("cism365");
          if (it == k.Maps.end()) return false;
          return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& id) {
            return id == c.ID || id.starts_with(c.ID + ".") || id.starts_with(c.ID + "(");
          });
        });
    covered += byCheck;
    // A control has one source for its state: if a check covers it, a disposition for it would be
    // a contradiction.
    EXPECT_FALSE(byCheck && dispositions().contains(c.ID)) << c.ID;
  }
  // 80 of the 129 controls are covered, which leaves 49 without a check.
  EXPECT_EQ(covered, 80u);  // every id of the mapping once
}

TEST(ComplianceCatalog, EvaluationOverTheCatalogue) {
  testing::TempDir tmp;
  // Both key files are placed in the temporary directory, so the test does not depend on keys of
  // the machine or the user. The variables remain set for the rest of the process.
  setenv("PELKAR_MACHINE_KEY_FILE", tmp.file("mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", tmp.file("uk").c_str(), 1);
  auto store = OpenStore(DataDir(tmp.file("daten"), MasterKeys{tmp.file("mk"), tmp.file("uk")}));
  Obj org;
  org.ID = "o1";
  org.Class = "Organisation";
  org.P["tenantId"] = "t1";
  // The entry "enc-win" is known but has no "ok", while the two firewall variants have both.
  // Requirements without any entry here, such as "bl-pim", stay open.
  org.P["baseline"] = Json::parse(R"({
    "fw-win": {"ok": true, "known": true, "detail": "ein"},
    "fw-mac": {"ok": true, "known": true, "detail": "ein"},
    "enc-win": {"known": true, "detail": "aus"}})");
  store->Read([&](const Tx& tx) {
    const std::vector<CheckResult> res = evalCompliance(tx, org);
    // Stops before the indexing below. Inside the lambda ASSERT leaves just the lambda, not the
    // whole test.
    ASSERT_EQ(res.size(), complianceCatalog().size());
    EXPECT_EQ(res[0].ID, "mfa-all");
    // Measured by its own rule, not by the baseline: the tenant has no users yet.
    EXPECT_EQ(res[0].Status, "na");
    EXPECT_EQ(res[0].Value, "Keine Benutzer");
    // Returns a copy and dereferences the search result directly, so it may be called only with
    // ids that the catalogue contains.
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
    // The sizes must agree first, because the loop uses one index for both lists.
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
