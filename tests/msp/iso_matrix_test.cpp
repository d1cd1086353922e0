// The ISO evidence matrix of a customer with nothing uploaded, in February 2026: its rows and
// their order, the evidence that resolves as missing, the access reviews, expired documents,
// the compliance entry of covered controls, the responsibility rule and the quarters.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/safe_file.h"
#include "compliance/catalog.h"
#include "compliance/coverage.h"
#include "compliance/documents.h"
#include "iso_fixture.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/iso_matrix.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Checks how catalogue references turn into matrix rows, first through the store and then on
// hand-built input. For the store cases a test writes its objects, then matrix() builds a fresh
// context and the rows in one read, each row sorting its texts into Evidence or Missing. Dates in
// those cases are chosen around the fixture's fixed clock, 10 February 2026. The later tests call
// isoRowOf, isoResp, resolve and lastQuarters directly and need no App.
class IsoMatrix : public IsoApp {
 protected:
  std::vector<isoRow> matrix() {
    return app->store().Read([&](const Tx& tx) {
      const isoContext ctx = newIsoContext(*app, tx, "org1");
      return isoMatrix(tx, *tx.Get("org1"), ctx);
    });
  }
  // Returns a reference into `rows`, so the caller has to keep the vector in a variable; passing
  // matrix() directly would leave it dangling. The id must be present, because the iterator is
  // dereferenced whatever the check reports.
  static const isoRow& rowOf(const std::vector<isoRow>& rows, std::string_view id) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const isoRow& r) { return r.ID == id; });
    EXPECT_NE(it, rows.end()) << id;
    return *it;
  }
  // Compares whole texts, so an entry with an added remark does not match its bare path.
  static bool holds(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // An AuditDocument of the customer with one stored version, valid until `until`.
  void storedDoc(const std::string& key, const std::string& file, const std::string& until) {
    // Creates only the record with its attachment entry; no file bytes are written, as the matrix
    // tests look at names and dates.
    app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "AuditDocument";
      o.P = {{"docKey", key}, {"validUntil", until}};
      o.Rel = org();
      o.Attachments.push_back(Attachment{"a-" + key, file, 10, tx.now(), "Test"});
      tx.Add(std::move(o));
    });
  }
};

TEST_F(IsoMatrix, NothingUploadedResolvesToDraftsAndGaps) {
  const std::vector<isoRow> rows = matrix();
  std::vector<std::string> ids;
  for (const isoRow& r : rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, isoEvidenceOrder());
  ASSERT_EQ(rows.size(), 100u);
  for (const isoRow& r : rows) {
    // A reference that cannot be resolved must still show up under Missing, so no row may have
    // both lists empty.
    EXPECT_FALSE(r.Evidence.empty() && r.Missing.empty()) << r.ID;
    EXPECT_FALSE(r.Title.empty() || r.Theme.empty() || r.Status.empty() || r.Resp.empty()) << r.ID;
  }

  // Compares the full list including its order. A draft has a path but still counts as missing,
  // and a document that others must supply appears by its title with a request to provide it.
  EXPECT_EQ(rowOf(rows, "A.5.21").Missing,
            (std::vector<std::string>{
                "dokumente/Entwuerfe/Liste-der-Unterauftragsverarbeiter-ENTWURF.pdf (ENTWURF – "
                "noch nicht freigegeben)",
                "Nachweise Microsoft (DPA, ISO-Zertifikate, EU Data Boundary) – FEHLT (bitte "
                "bereitstellen)",
                "Nachweise Hornetsecurity (AVV, Zertifikate) – FEHLT (bitte bereitstellen)"}));
  // A list without entries is named with its file and count, yet counts as missing.
  EXPECT_TRUE(holds(rowOf(rows, "8").Missing,
                    "listen/aenderungen.csv (Änderungsregister (Change Management), 0 Einträge)"));
  EXPECT_TRUE(holds(rowOf(rows, "A.5.18").Missing,
                    "Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt"));
  // "Q" with no report names is absent; the security proof always lies in the package.
  EXPECT_TRUE(holds(rowOf(rows, "9").Missing, "berichte/ – Kundenbericht"));
  EXPECT_TRUE(holds(rowOf(rows, "6").Evidence, "sicherheit/00-Sicherheitsnachweis-gesamt.pdf"));
  EXPECT_TRUE(holds(rowOf(rows, "7").Evidence, noteFile("kennwort")));
}

TEST_F(IsoMatrix, AccessReviewNamesTheLaterOfTwo) {
  app->store().Write([&](Tx& tx) {
    // The bare string between the two reviews is not an object and must be skipped without ending
    // the search. The later date, 2026-01-20, then names the file.
    tx.Mut("org1")->P["accessReviews"] =
        Json::array({Json{{"at", "2025-03-01T09:00:00Z"}}, "kein Eintrag",
                     Json{{"at", "2026-01-20T09:00:00Z"}}});
  });
  const std::vector<isoRow> rows = matrix();
  const isoRow& row = rowOf(rows, "A.5.18");
  EXPECT_TRUE(holds(row.Evidence, "ISO27001/A.5.18-Zugriffsrechte-Pruefung-2026-01-20.csv"));
  EXPECT_FALSE(holds(row.Evidence, "ISO27001/A.5.18-Zugriffsrechte-Pruefung-2025-03-01.csv"));
  EXPECT_FALSE(
      holds(row.Missing, "Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt"));
}

TEST_F(IsoMatrix, ExpiredDocumentsAskForRenewal) {
  // Three outcomes at the fixed date: "kontext" has lapsed and falls back to its draft, "msp-zert"
  // has lapsed and keeps its stored file with a renewal remark, and "leitlinie" is valid until
  // 2027 and counts as evidence.
  storedDoc("kontext", "kontext.pdf", "2026-01-01T00:00:00Z");
  storedDoc("msp-zert", "Zertifikat 2024.pdf", "2026-01-01T00:00:00Z");
  storedDoc("leitlinie", "Leitlinie.docx", "2027-01-01T00:00:00Z");
  const std::vector<isoRow> rows = matrix();
  const AuditDoc& zert = *auditDocByKey("msp-zert");
  const AuditDoc& kontext = *auditDocByKey("kontext");
  EXPECT_TRUE(holds(rowOf(rows, "4").Missing, "dokumente/Entwuerfe/" + safeFile(kontext.Title) +
                                                  "-ENTWURF.pdf (ENTWURF – abgelaufene Fassung "
                                                  "erneuern)"));
  // The name is made of the cleaned title, an underscore and the cleaned file name, so "Zertifikat
  // 2024.pdf" ends up as Zertifikat-2024.pdf.
  EXPECT_TRUE(holds(rowOf(rows, "A.5.35").Missing, "dokumente/" + safeFile(zert.Title) +
                                                       "_Zertifikat-2024.pdf (abgelaufen – "
                                                       "erneuern)"));
  EXPECT_TRUE(
      holds(rowOf(rows, "4").Evidence,
            "dokumente/" + safeFile(auditDocByKey("leitlinie")->Title) + "_Leitlinie.docx"));
}

TEST_F(IsoMatrix, CoveredControlsNameTheirChecksOnce) {
  size_t covered = 0;
  for (const isoRow& r : matrix()) {
    if (r.Checks.empty()) continue;
    ++covered;
    // The entry with the check titles takes the place of the plain compliance path and stands last
    // in the list.
    EXPECT_FALSE(holds(r.Evidence, "compliance/compliance-iso27001.pdf")) << r.ID;
    ASSERT_FALSE(r.Evidence.empty());
    EXPECT_TRUE(r.Evidence.back().starts_with("compliance/compliance-iso27001.pdf (Prüfpunkte: "))
        << r.ID;
    EXPECT_TRUE(r.Evidence.back().ends_with(")")) << r.ID;
  }
  // Keeps the loop from passing because hardly any row had checks; it is a lower bound, not the
  // exact number.
  EXPECT_GT(covered, 10u);

  // A coverage row that repeats a title: the entry names it once, the row keeps the repeat.
  covRow cov{"A.5.15",
             "Zugriffssteuerung",
             "Organisatorisch",
             "partial",
             {"MFA für alle", "Admin-Konten getrennt", "MFA für alle"},
             "",
             ""};
  const isoContext ctx;
  const isoRow row = isoRowOf(cov, {}, ctx);
  EXPECT_EQ(row.Evidence.back(),
            "compliance/compliance-iso27001.pdf (Prüfpunkte: MFA für alle; Admin-Konten getrennt)");
  EXPECT_EQ(row.Checks.size(), 3u);
  EXPECT_EQ(row.Status, "teilweise");
  // Without checks the catalogue's plain compliance entry stays.
  const isoRow plain = isoRowOf(covRow{"4", "Kontext", "Managementsystem", "gap"}, {}, ctx);
  EXPECT_TRUE(holds(plain.Evidence, "compliance/compliance-iso27001.pdf"));
  EXPECT_EQ(plain.Status, "offen");
  // A status without a label is shown unchanged instead of leaving the column empty.
  EXPECT_EQ(isoRowOf(covRow{"4", "", "", "weird"}, {}, ctx).Status, "weird");
}

TEST(IsoResp, MappedPartsCountSiblingsDoNot) {
  auto check = [](std::string resp, std::vector<std::string> controls) {
    CheckResult r;
    r.Resp = std::move(resp);
    r.Maps["iso27001"] = std::move(controls);
    // Every result also maps A.5.1 under another framework, which must be ignored. If it counted,
    // A.5.1 would have provider and customer checks together and come out as "Gemeinsam" instead
    // of "Kunde".
    r.Maps["nis2"] = {"A.5.1"};
    return r;
  };
  const std::vector<CheckResult> results = {check("msp", {"A.5.10"}), check("customer", {"A.5.1"}),
                                            check("msp", {"A.5.2(a)"}),
                                            check("shared", {"A.5.3.1"})};
  struct Case {
    std::string id, status, want;
  } cases[] = {
      {"A.5.1", "covered", "Kunde"},              // the A.5.10 check does not count
      {"A.5.10", "covered", "IT-Dienstleister"},  // nor the A.5.1 one here
      {"A.5.2", "partial", "IT-Dienstleister"},   // a part in brackets counts
      {"A.5.3", "open", "Gemeinsam"},             // a dotted part, shared
      {"A.5.4", "gap", "Gemeinsam"},
      {"A.5.4", "msp", "IT-Dienstleister"},
      {"A.5.1", "physical", "Kunde"},
      {"A.5.10", "na", "–"},
  };
  // A.5.1 is a textual prefix of A.5.10, so a plain prefix match would mix up the two; only a
  // bracket or a dot after the id marks a part. The status can also decide alone: A.5.10 has a
  // provider check, but "na" still gives a dash, and A.5.4 without any check depends on "gap" or
  // "msp".
  for (const Case& c : cases) EXPECT_EQ(isoResp(c.id, c.status, results), c.want) << c.id;
  EXPECT_EQ(isoResp("A.5.1", "covered", {check("msp", {"A.5.1"}), check("customer", {"A.5.1"})}),
            "Gemeinsam");
}

TEST(IsoResolve, EveryFormAndItsPresence) {
  isoContext ctx;
  // The count and the display name are kept in separate maps under the same key; together they
  // give "(Benutzer, 12 Einträge)".
  ctx.lists["benutzer"] = 12;
  ctx.listName["benutzer"] = "Benutzer";
  struct Case {
    std::string ref, text;
    bool present;
  } cases[] = {
      {"C:iso27001", "compliance/compliance-iso27001.pdf", true},
      {"C:", "compliance/compliance-alle-frameworks.pdf", true},
      {"L:benutzer", "listen/benutzer.csv (Benutzer, 12 Einträge)", true},
      {"N:nope", "N:nope", false},
      {"S:nope", "S:nope", false},
      {"S:sec.identity", "sicherheit/01-Identitaet-und-Zugriff.pdf", true},
      {"S:sec.backup", "sicherheit/08-Datensicherung.pdf", true},
      {"SA", "sicherheit/00-Sicherheitsnachweis-gesamt.pdf", true},
      {"Q", "berichte/ – Kundenbericht", false},
      {"AR", "Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt", false},
      {"X:y", "X:y", false},
      {"D:nope", "nope", false},
  };
  for (const Case& c : cases) {
    const auto [text, present] = ctx.resolve(c.ref);
    // Only the absence is checked for an unknown document key, not its text. For the other forms
    // an unknown key or form comes back unchanged as the text.
    if (c.ref == "D:nope") {
      EXPECT_FALSE(present);
      continue;
    }
    EXPECT_EQ(text, c.text) << c.ref;
    EXPECT_EQ(present, c.present) << c.ref;
  }
  ctx.qbr = {"berichte/Kundenbericht-2026-Q1.pdf", "berichte/Kundenbericht-2025-Q4.pdf"};
  // The reports keep their given order and are joined with a comma and a space, the separator at
  // which isoLink splits them into links again.
  EXPECT_EQ(ctx.resolve("Q"), std::make_pair(std::string("berichte/Kundenbericht-2026-Q1.pdf, "
                                                         "berichte/Kundenbericht-2025-Q4.pdf"),
                                             true));
  // Only the folder and the number prefix are fixed here; an unknown key gives an empty name.
  EXPECT_EQ(noteFile("kennwort").rfind("richtlinien/01-", 0), 0u);
  EXPECT_EQ(noteFile("nope"), "");
}

TEST(IsoQuarters, StepBackAcrossYears) {
  // Quarters follow local time, and this test has no fixture to set the zone, so it must be set
  // before the first call.
  ScopedTZ tz("Europe/Berlin");
  // The list starts with the running quarter and goes backwards: February lies in Q1, and the next
  // step leads to Q4 of the year before.
  EXPECT_EQ(lastQuarters(4, *parseRFC3339("2026-02-10T10:00:00Z")),
            (std::vector<std::string>{"2026-Q1", "2025-Q4", "2025-Q3", "2025-Q2"}));
  // Already the new year in Berlin, still the old one in UTC.
  EXPECT_EQ(lastQuarters(2, *parseRFC3339("2025-12-31T23:30:00Z")),
            (std::vector<std::string>{"2026-Q1", "2025-Q4"}));
  // October is the first month of Q4, the lower edge of the quarter.
  EXPECT_EQ(lastQuarters(1, *parseRFC3339("2026-10-01T08:00:00Z")),
            (std::vector<std::string>{"2026-Q4"}));
  EXPECT_TRUE(lastQuarters(0, *parseRFC3339("2026-02-10T10:00:00Z")).empty());
}

}  // namespace
}  // namespace pelkar::testing
