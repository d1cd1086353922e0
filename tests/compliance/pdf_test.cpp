// The compliance documents: the colour of a percentage and the dash where nothing applies,
// the composed "Ergebnis" of a check, the matrix grid in groups of five customers, and the
// evidence document's refusal of what is no customer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "compliance/catalog.h"
#include "compliance/pdf.h"
#include "render/pdf.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The end of the text command that draws `text`, as pdfDoc writes it.
std::string drawn(std::string_view text) {
  return "(" + pdfEnc(text) + ") Tj";
}

size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(CompliancePdf, PercentCellColoursByBandAndDashesWhenNothingApplies) {
  struct Case {
    double percent;
    int total, na;
    std::string text;
    pdfColor color;
  };
  const Case cases[] = {
      {100.0, 10, 0, "100.0 %", pdfGreen},
      {80.0, 10, 0, "80.0 %", pdfGreen},
      {79.9, 10, 0, "79.9 %", pdfAmber},
      {50.0, 10, 0, "50.0 %", pdfAmber},
      {49.9, 10, 0, "49.9 %", pdfRed},
      {0.0, 10, 0, "0.0 %", pdfRed},
      {0.0, 10, 9, "0.0 %", pdfRed},
      // No framework chosen (an all-zero score), or every check not applicable.
      {0.0, 0, 0, "–", pdfGray},
      {0.0, 7, 7, "–", pdfGray},
  };
  for (const Case& c : cases) {
    const pdfCell cell = percentCell(c.percent, c.total, c.na);
    EXPECT_EQ(cell.Text, c.text) << c.percent << " " << c.total << "/" << c.na;
    EXPECT_EQ(cell.Color, c.color) << c.percent << " " << c.total << "/" << c.na;
  }
}

TEST(CompliancePdf, ResultTextJoinsOnlyThePartsThatAreSet) {
  auto result = [](std::string value, std::string detail, std::vector<std::string> affected,
                   std::string note, std::string policyKey = {}, std::string policyTitle = {}) {
    CheckResult r{ComplianceCheck{.ID = "mfa-all"}};
    r.Value = std::move(value);
    r.Detail = std::move(detail);
    for (std::string& n : affected) r.Affected.push_back({{"id", "x"}, {"name", std::move(n)}});
    r.Note = std::move(note);
    r.PolicyKey = std::move(policyKey);
    r.PolicyTitle = std::move(policyTitle);
    return r;
  };
  struct Case {
    CheckResult r;
    std::string want;
  };
  const Case cases[] = {
      {result("3 von 5 Benutzern", "Ausnahmen prüfen", {"Anna", "Bernd"}, "Protokoll vom März"),
       "3 von 5 Benutzern – Ausnahmen prüfen (betroffen: Anna, Bernd) · Nachweis: Protokoll vom "
       "März"},
      {result("3 von 5 Benutzern", "", {"Anna", "Bernd"}, "Protokoll vom März"),
       "3 von 5 Benutzern (betroffen: Anna, Bernd) · Nachweis: Protokoll vom März"},
      {result("Keine Geräte", "", {}, ""), "Keine Geräte"},
      {result("", "", {}, "", "kennwort", "Kennwörter und Anmeldung"),
       " · Umsetzung durch den IT-Dienstleister: siehe Hinweis „Kennwörter und Anmeldung“ "
       "(richtlinien/)"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultTextDE(c.r), c.want);
}

// A matrix answer of `n` customers over two checks of two categories; every customer meets
// the first check and has no cell for the second.
Json matrixOf(int n) {
  Json customers = Json::array();
  for (int i = 1; i <= n; ++i) {
    customers.push_back({{"name", fmt::format("Kunde {:02}", i)},
                         {"cells", {{"a", {{"status", "pass"}}}}},
                         {"score", {{"total", 2}, {"pass", 1}, {"percent", 50.0}}}});
  }
  return {{"framework", "iso27001"},
          {"frameworkName", "ISO/IEC 27001:2022"},
          {"generated", "2025-06-15T10:00:00Z"},
          {"checks",
           {{{"id", "a"}, {"title", "Prüfpunkt A"}, {"category", "Konten"}, {"controls", "A.8.5"}},
            {{"id", "b"}, {"title", "Prüfpunkt B"}, {"category", "Geräte"}, {"controls", ""}}}},
          {"customers", customers}};
}

TEST(CompliancePdf, MatrixGridTakesTheCustomersInGroupsOfFive) {
  struct Case {
    int customers;
    std::vector<std::string> headings;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"Prüfpunkte × Kunden (1–1)"}},
      {5, {"Prüfpunkte × Kunden (1–5)"}},
      {7, {"Prüfpunkte × Kunden (1–5)", "Prüfpunkte × Kunden (6–7)"}},
      {11,
       {"Prüfpunkte × Kunden (1–5)", "Prüfpunkte × Kunden (6–10)", "Prüfpunkte × Kunden (11–11)"}},
  };
  for (const Case& c : cases) {
    const std::string pdf = complianceMatrixPDF(matrixOf(c.customers), "Erika Muster");
    size_t at = 0;
    for (const std::string& h : c.headings) {
      const size_t found = pdf.find(drawn(h), at);
      ASSERT_NE(found, std::string::npos) << c.customers << ": " << h;
      // Each table opens with its category band before the first check's row.
      const size_t band = pdf.find(drawn("Konten"), found);
      EXPECT_LT(band, pdf.find(drawn("Prüfpunkt A"), found)) << h;
      at = found + 1;
    }
    EXPECT_EQ(countOf(pdf, pdfEnc("Kunden (")), c.headings.size()) << c.customers;
    // The customer's met check is labelled in each group; the missing cell stays empty.
    // (and once more as the score table's column title).
    EXPECT_EQ(countOf(pdf, drawn("Erfüllt")), size_t(c.customers) + 1) << c.customers;
  }
}

TEST(CompliancePdf, MatrixScoreRowWithoutApplicableChecksShowsNoFigures) {
  Json m = matrixOf(0);
  m["customers"] = {
      {{"name", "Anwalt"},
       {"score", {{"total", 10}, {"pass", 8}, {"fail", 1}, {"open", 1}, {"percent", 80.0}}}},
      {{"name", "Bäckerei"}, {"score", {{"total", 6}, {"na", 6}, {"percent", 0.0}}}},
      // Missing and mistyped parts count as empty.
      {{"name", "Chaos"}, {"score", "kaputt"}, {"cells", 3}},
  };
  const std::string pdf = complianceMatrixPDF(m, "Erika Muster");
  EXPECT_EQ(countOf(pdf, drawn("80.0 %")), 1u);
  EXPECT_EQ(countOf(pdf, drawn("8 erfüllt · 0 teilweise · 1 nicht erfüllt · 1 offen")), 1u);
  EXPECT_EQ(countOf(pdf, drawn("–")), 2u);
  EXPECT_EQ(countOf(pdf, drawn("0.0 %")), 0u);
  EXPECT_EQ(countOf(pdf, pdfEnc(" teilweise · ")), 1u);
}

TEST(CompliancePdf, EvidenceRefusesWhatIsNoNamedCustomer) {
  testing::ServerTestDir dir;
  auto app = dir.app();
  app->store().Write([](Tx& tx) {
    Obj named;
    named.ID = "kunde";
    named.Class = "Organisation";
    named.P["displayName"] = "Büro & Café Nord";
    tx.Add(std::move(named));
    Obj nameless;
    nameless.ID = "ohne-name";
    nameless.Class = "Organisation";
    nameless.P["displayName"] = 7;
    tx.Add(std::move(nameless));
    Obj user;
    user.ID = "benutzer";
    user.Class = "User";
    user.P["displayName"] = "Kein Kunde";
    tx.Add(std::move(user));
  });
  for (const char* id : {"", "fehlt", "ohne-name", "benutzer"}) {
    try {
      compliancePDF(*app, id, "", "Erika Muster");
      ADD_FAILURE() << id << " gave a document";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 404) << id;
      EXPECT_STREQ(e.what(), "Kunde nicht gefunden") << id;
    }
  }
  const CompliancePdf all = compliancePDF(*app, "kunde", "", "Erika Muster");
  EXPECT_EQ(all.stem, "Compliance-Buero-und-Caf-Nord");
  EXPECT_TRUE(all.bytes.starts_with("%PDF-"));
  EXPECT_EQ(compliancePDF(*app, "kunde", "iso27001", "Erika Muster").stem,
            "Compliance-Buero-und-Caf-Nord-iso27001");
}

}  // namespace
}  // namespace pelkar
