// The guides of the audit documents against the register they explain.

#include "compliance/guides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compliance/documents.h"

namespace pelkar {
namespace {

// Every register row a person writes, approves or obtains has a guide, in register order,
// with a purpose and one to eight points; the automatic rows and unknown keys have none.
TEST(DocGuides, OneGuidePerRegisterRowWithoutAutoText) {
  // Collects the expected keys while walking the register, so a missing guide, a surplus one and a
  // wrong order all show in the comparison with docGuideKeys().
  std::vector<std::string> want;
  for (const AuditDoc& d : auditDocs()) {
    const docGuide& g = docGuideFor(d.Key);
    // Rows with an automatic text must have an empty guide, and skipping them keeps their keys out
    // of the expected list.
    if (!d.Auto.empty()) {
      EXPECT_TRUE(g.Why.empty() && g.Contents.empty() && g.Approve.empty()) << d.Key;
      continue;
    }
    want.push_back(d.Key);
    // Fails as soon as one of the three texts is empty.
    EXPECT_FALSE(g.Why.empty() || g.Approve.empty() || g.Review.empty()) << d.Key;
    EXPECT_GE(g.Contents.size(), 1u) << d.Key;
    EXPECT_LE(g.Contents.size(), 8u) << d.Key;
  }
  EXPECT_EQ(docGuideKeys(), want);
  // Fixes the number as well, because the comparison above would also hold if register and guides
  // lost the same row.
  EXPECT_EQ(want.size(), 58u);
  // Looking up a key without a guide is allowed and yields an empty guide, not an exception. This
  // loop also checks the review interval, which the loop over the register leaves out for
  // automatic rows.
  for (const char* key : {"inventar", "nope", ""}) {
    const docGuide& g = docGuideFor(key);
    EXPECT_TRUE(g.Why.empty() && g.Contents.empty() && g.Approve.empty() && g.Review.empty())
        << key;
  }
}

// A sample of the table: approver, review interval and number of points, and the entries
// that are given word for word.
TEST(DocGuides, FixedEntries) {
  struct Case {
    const char* key;
    const char* approve;
    const char* review;
    size_t points;
  };
  // The sample includes both ends of the permitted range: "avv" with eight points and "msp-zert"
  // with one. A change to the wording or to the number of points in the guides has to be repeated
  // here.
  const Case cases[] = {
      {"avv", "Unterschrift beider Parteien (Geschäftsführung Kunde und IT-Dienstleister)",
       "bei Änderung des Leistungsumfangs, sonst alle 2 Jahre", 8},
      {"subproc", "IT-Dienstleister; Änderungen werden dem Kunden vorab mitgeteilt",
       "bei jeder Änderung", 3},
      {"msp-zert", "IT-Dienstleister", "jährlich", 1},
      {"ms-nachweise", "– (Microsoft Service Trust Portal)", "jährlich", 3},
      {"korrektur", "ISB / Geschäftsführung", "laufend, Bericht in der Managementbewertung", 4},
      {"leitlinie", "Geschäftsführung (Unterschrift)", "jährlich (Managementbewertung)", 7},
      {"nutzung", "Geschäftsführung; jede/r Beschäftigte bestätigt die Kenntnisnahme", "jährlich",
       7},
      {"entwicklung", "Geschäftsführung", "jährlich", 3},
      {"accessreview",
       "Geschäftsführung bzw. Fachverantwortliche – direkt im Kundenportal unter „Zugriffsrechte "
       "prüfen“",
       "jährlich und bei Personalwechsel", 4},
  };
  for (const Case& c : cases) {
    const docGuide& g = docGuideFor(c.key);
    EXPECT_EQ(g.Approve, c.approve) << c.key;
    EXPECT_EQ(g.Review, c.review) << c.key;
    EXPECT_EQ(g.Contents.size(), c.points) << c.key;
  }

  EXPECT_EQ(docGuideFor("restoretest").Why,
            "Nur eine getestete Sicherung ist ein Nachweis – der Auditor verlangt ein Protokoll "
            "(ISO 27001 A.8.13, A.5.30).");
  // Compared as a whole list, so the order of the points counts too.
  EXPECT_EQ(
      docGuideFor("restoretest").Contents,
      (std::vector<std::string>{"Datum, Durchführende", "Getestete Objekte je Workload",
                                "Sicherungsstand und Dauer der Wiederherstellung",
                                "Ergebnis und Abweichungen", "Bestätigung durch den Kunden"}));
  EXPECT_EQ(docGuideFor("msp-zert").Contents,
            std::vector<std::string>{
                "ISO-27001-Zertifikat oder Selbstauskunft (VdS 10000, CISIS12, Fragebogen)"});
  EXPECT_EQ(docGuideFor("ms-nachweise").Why, "Nachweise des Cloud-Anbieters (ISO 27001 A.5.23).");
  // These are the four points that the table above only counts for this key.
  EXPECT_EQ(docGuideFor("accessreview").Contents,
            (std::vector<std::string>{
                "Stichtag und Prüfende", "Liste aller Konten mit Rechten/Lizenzen",
                "Entscheidung je Konto (bleibt/entfernen)", "Umsetzung der Änderungen"}));
}

}  // namespace
}  // namespace pelkar
