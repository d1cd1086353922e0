// The audit-document register and the baseline and document lists of the derived checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "compliance/documents.h"
#include "m365/baseline/baseline.h"

namespace pelkar {
namespace {

// Checks the tables that the audit-document and derivation code reads: the register row by row and
// in its totals, its lookup and JSON form, and the two tables that tie checks to baseline
// requirements and to documents. The expected counts and key lists are written out, so a change to
// a table has to be repeated here. The last test follows the references between the tables, since
// a misspelt id or key would otherwise name nothing.
TEST(ComplianceDocuments, Register) {
  const std::vector<AuditDoc>& docs = auditDocs();
  ASSERT_EQ(docs.size(), 62u);
  const std::pair<size_t, const char*> places[] = {
      {1, "avv"},  {9, "vorfall"},    {25, "msp-zert"},     {28, "kontext"},
      {46, "dlp"}, {51, "leitlinie"}, {58, "accessreview"}, {62, "protokolle"}};
  for (const auto& [row, key] : places) EXPECT_EQ(docs[row - 1].Key, key) << row;

  std::set<std::string> keys, templates;
  std::vector<std::string> uploadOnly, automatic;
  std::map<std::string, int> resp;
  std::vector<std::string> global;
  for (const AuditDoc& d : docs) {
    SCOPED_TRACE(d.Key);
    EXPECT_TRUE(keys.insert(d.Key).second) << "twice";
    EXPECT_FALSE(d.Key.empty());
    // The key stands unescaped in the path of the upload request, so it keeps to lower-case
    // letters, digits and hyphens.
    EXPECT_TRUE(std::all_of(d.Key.begin(), d.Key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }));
    EXPECT_FALSE(d.Title.empty());
    EXPECT_TRUE(d.Desc.ends_with(".")) << d.Desc;
    EXPECT_FALSE(d.Refs.empty());
    // Two separators with nothing between them would mean an empty reference.
    EXPECT_EQ(d.Refs.find(" ·  · "), std::string::npos);
    // A document comes from a template or from the export, never both; with neither it can only be
    // uploaded.
    EXPECT_FALSE(!d.Template.empty() && !d.Auto.empty());
    if (!d.Template.empty()) {
      EXPECT_TRUE(d.Template.ends_with(".md"));
      EXPECT_TRUE(templates.insert(d.Template).second) << d.Template << " twice";
    }
    if (d.Template.empty() && d.Auto.empty()) uploadOnly.push_back(d.Key);
    if (!d.Auto.empty()) automatic.push_back(d.Key);
    ++resp[d.Resp];
    EXPECT_TRUE(d.Scope == "customer" || d.Scope == "global") << d.Scope;
    if (d.Scope == "global") global.push_back(d.Key);
  }
  // 55 with a template, 3 for upload only and 4 automatic ones make up the 62 rows.
  EXPECT_EQ(templates.size(), 55u);
  EXPECT_EQ(uploadOnly, (std::vector<std::string>{"msp-zert", "ms-nachweise", "hornet-nachweise"}));
  EXPECT_EQ(automatic, (std::vector<std::string>{"inventar", "zugriffe", "soa", "protokolle"}));
  // Every row has one of these three values: 26, 17 and 19 add up to 62 again.
  EXPECT_EQ(resp, (std::map<std::string, int>{{"msp", 26}, {"shared", 17}, {"customer", 19}}));
  EXPECT_EQ(global, (std::vector<std::string>{"toms", "subproc", "patch", "fernwartung", "msp-zert",
                                              "ms-nachweise", "hornet-nachweise"}));

  // The automatic documents are the last four rows, at positions 58 to 61.
  EXPECT_EQ(docs[58].Auto,
            "Komplett-Export: geraete.csv, mobilgeraete.csv, private-geraete.csv, software.csv, "
            "lizenzen.csv, drucker.csv");
  EXPECT_EQ(docs[59].Auto,
            "Komplett-Export: benutzer.csv, gruppen-mitglieder.csv, postfach-berechtigungen.csv, "
            "sharepoint-berechtigungen.csv");
  EXPECT_EQ(docs[60].Auto, "Komplett-Export: compliance-*.pdf je Framework");
  EXPECT_EQ(docs[61].Auto,
            "Komplett-Export: tickets.csv, ticket-protokoll.csv, sicherheitsvorfaelle.csv, "
            "fernwartung.csv");
}

TEST(ComplianceDocuments, LookupAndJson) {
  // Compares addresses: the lookup returns the row inside the register, not a copy of it.
  EXPECT_EQ(auditDocByKey("avv"), &auditDocs()[0]);
  EXPECT_EQ(auditDocByKey("soa"), &auditDocs()[60]);
  // Only the exact key matches; other case, a trailing blank or a mere beginning finds nothing.
  for (const char* none : {"AVV", "", "avv ", "av"}) EXPECT_EQ(auditDocByKey(none), nullptr);

  EXPECT_EQ(nlohmann::json(*auditDocByKey("subproc")), nlohmann::json::parse(R"({
      "key": "subproc", "title": "Liste der Unterauftragsverarbeiter", "responsible": "msp",
      "scope": "global", "template": "unterauftragsverarbeiter.md",
      "desc": "Microsoft, Hornetsecurity u. a. mit Garantien.",
      "refs": "DSGVO Art. 28(2) · ISO A.5.21"})"));
  // Empty fields are left out of the JSON instead of being sent as empty text, so a reader has to
  // test for their presence.
  const nlohmann::json upload = *auditDocByKey("msp-zert");
  EXPECT_FALSE(upload.contains("template"));
  EXPECT_FALSE(upload.contains("auto"));
  const nlohmann::json automatic = *auditDocByKey("soa");
  EXPECT_FALSE(automatic.contains("template"));
  EXPECT_EQ(automatic["auto"], "Komplett-Export: compliance-*.pdf je Framework");
}

TEST(ComplianceDocuments, DerivationTablesNameRowsAndRequirements) {
  ASSERT_EQ(checkBaseline().size(), 11u);
  ASSERT_EQ(checkDocs().size(), 25u);
  std::set<std::string> reqs;
  for (const BaselineReq& r : baselineCatalog()) reqs.insert(r.ID);
  for (const auto& [check, ids] : checkBaseline()) {
    for (const std::string& id : ids) EXPECT_TRUE(reqs.contains(id)) << check << ": " << id;
  }
  // Empty on purpose: for this check the derivation selects from the whole baseline, leaving out
  // devices and level two. The loop above therefore has nothing to check for it.
  EXPECT_TRUE(checkBaseline().at("cloud-hardening").empty());
  EXPECT_EQ(checkBaseline().at("dlp"),
            (std::vector<std::string>{"bl-fwd", "bl-sharing", "bl-removable", "bl-mam", "bl-owa"}));

  for (const auto& [check, keys] : checkDocs()) {
    // Unlike the baseline table, this one gives an empty list no meaning.
    EXPECT_FALSE(keys.empty()) << check;
    for (const std::string& k : keys) EXPECT_NE(auditDocByKey(k), nullptr) << check << ": " << k;
  }
  EXPECT_EQ(checkDocs().at("prov-operations"),
            (std::vector<std::string>{"betrieb", "patch", "backupkonzept"}));

  std::vector<std::string> both;
  for (const auto& [check, ids] : checkBaseline()) {
    if (checkDocs().contains(check)) both.push_back(check);
  }
  // For these checks the technical and the document part are combined into one status, so adding a
  // check to the second table changes how it is decided.
  EXPECT_EQ(both, (std::vector<std::string>{"data-minimization", "dlp", "event-reporting"}));
}

}  // namespace
}  // namespace pelkar
