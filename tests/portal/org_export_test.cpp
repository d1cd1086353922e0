// The audit export package assembled from producers the test hands in, read back with
// libzip: the order and names of the entries, the table of contents, what a failing producer
// and an unreadable stored file leave out, and the two routes.
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "base/json.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/documents.h"
#include "m365/baseline/baseline.h"
#include "portal/org_export.h"
#include "portal/org_fixture.h"
#include "portal/tables/org_tables.h"
#include "store/attachments.h"

namespace pelkar::testing {
namespace {

// Builds the audit package with producers that return short recognisable texts, unpacks it with
// libzip and compares entry names, contents and the table of contents with what the stored data
// should give. The fixture puts its producers into the app before it logs in, and two of them
// write the lists they receive back into the fixture, where the test reads them after the export.
// Documents are stored through the fixture too, as an object with an attachment record plus a file
// on disk. The remaining tests run the export without producers, through both routes, and with a
// table that throws.
struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
};

// Returns the entries in archive order, which the order checks rely on. ZIP_CHECKCONS makes libzip
// compare the headers with the directory when it opens the archive. The function returns a value,
// so it cannot use ASSERT: a failed open is reported by EXPECT and gives an empty list.
std::vector<Entry> unzip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, so bytes has to live until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err) : nullptr;
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    // The name belongs to the open archive and is copied here. The data gets its full size first,
    // because zip_fread writes straight into it.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), zip_int64_t(st.size)) << st.name;
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> n;
  for (const Entry& e : es) n.push_back(e.name);
  return n;
}

class OrgExportTest : public OrgPortalTest {
 protected:
  void SetUp() override {
    OrgPortalTest::SetUp();
    // Has to come before any export, since the package is assembled from the producers the app
    // holds at that time.
    fill(orgExportProducers(*app_));
    sid_ = login();
  }

  // Producers that name what they were asked for; the third requirement's proof fails.
  void fill(OrgExportProducers& p) {
    auto doc = [](std::string what) { return "%PDF-1.4 " + what; };
    p.report = [doc](std::string_view, std::string_view q) { return doc(std::string(q)); };
    p.policyNotes = [doc](std::string_view, std::string_view key, std::string_view) {
      return doc("notes " + std::string(key));
    };
    p.handbook = [doc](std::string_view, std::string_view) { return doc("handbook"); };
    // These producers work in two steps: the first call has the transaction, and the closure it
    // returns makes the PDF without one. The text is captured by value, so the closure does not
    // depend on the call that made it.
    auto later = [doc](std::string what) -> OrgExportLater {
      return [doc, what] { return doc(what); };
    };
    p.secProof = [later](const Tx&, std::string_view, std::string_view area, std::string_view req,
                         std::string_view) {
      // The failure comes in the first step, before there is a closure to run. The expected list
      // leaves out the entry with index 2 to match.
      if (!baselineCatalog().empty() && req == baselineCatalog()[2].ID) {
        throw Error("kaputt");
      }
      return later("sec " + std::string(area) + std::string(req));
    };
    p.docHints = [later](const Tx&, std::string_view) { return later("hints"); };
    p.docDraft = [later](const Tx&, std::string_view, const AuditDoc& row) {
      return later("draft " + row.Key);
    };
    // Keeps the report names it is given, so that the test can check what the matrix is based on.
    p.iso = [this](const Tx&, const Obj&, const std::vector<std::string>& reports,
                   std::string_view) {
      reports_ = reports;
      OrgExportIso iso;
      // The literal is split because a hex escape takes all hex digits that follow it: in one
      // piece, the C of "Control" would become part of \xBF.
      iso.matrixCSV =
          "\xEF\xBB\xBF"
          "Control;Titel\n";
      iso.coverPDF = [] { return std::string("%PDF-1.4 cover"); };
      iso.startHTML = [this](std::string_view company, std::string_view,
                             const std::vector<std::string>& files, const Time&) {
        // Shows which files the start page is told about at the moment it is made.
        startFiles_ = files;
        return "<html>" + std::string(company) + "</html>";
      };
      return iso;
    };
    // Joins the row's key and the stored file name. storeDoc names its file after the key as well,
    // so the key appears twice in the expected names.
    p.docFile = [](const Json& st, const AuditDoc& row) {
      return "dokumente/" + row.Key + "_" + st.value("fileName", "");
    };
    p.secProofFile = [](std::string_view area) {
      return "sicherheit/" + std::string(area) + ".pdf";
    };
    p.noteFile = [](std::string_view key) { return "richtlinien/" + std::string(key) + ".pdf"; };
    // Two reviews of one day get one name, as the real one does.
    p.reviewFile = [](const Json& r) {
      return "ISO27001/Pruefung-" + r.value("at", "").substr(0, 10) + ".csv";
    };
    p.reviewCSV = [](const Json& r) { return r.value("at", ""); };
    // Fixed quarters, newest first, whatever the time passed in; the list covers an n of up to
    // four.
    p.lastQuarters = [](int n, const Time&) {
      std::vector<std::string> q = {"2026-Q1", "2025-Q4", "2025-Q3", "2025-Q2"};
      q.resize(size_t(n));
      return q;
    };
    p.secProofAreas = {"sec.identity", "sec.email"};
    p.noteTopics = {{"schlüssel", "Schlüssel"}, {"kennwort", "Kennwörter"}};
  }

  // Rows of the register that a customer uploads and that have a template.
  std::vector<const AuditDoc*> customerRows() {
    std::vector<const AuditDoc*> rows;
    for (const AuditDoc& r : auditDocs()) {
      if (r.Scope == "customer" && r.Auto.empty() && !r.Template.empty()) rows.push_back(&r);
    }
    return rows;
  }
  // A stored version of the row's document; `until` empty: no end of validity.
  std::string storeDoc(const AuditDoc& row, const std::string& contents, const char* until = "") {
    std::string id;
    // Twenty characters: an "a" and one digit repeated 19 times, taken from the counter. The first
    // call gives "a" and 19 zeros, and the IDs repeat after ten calls.
    const std::string att = "a" + std::string(19, char('0' + (counter_++ % 10)));
    store().Write([&](Tx& tx) {
      Props p{{"docKey", row.Key}, {"displayName", row.Title}};
      if (*until) p["validUntil"] = until;
      Obj* o = add(tx, "AuditDocument", p, {{"org", {bakery}}});
      o->Attachments.push_back(Attachment{att, row.Key + ".pdf", 3, {}, "x"});
      id = o->ID;
    });
    writeAttachment(store().dataDir(), store().key(), id, att, contents);
    // Object ID and attachment ID with a slash between them; the test splits the result there to
    // find the file on disk.
    return id + "/" + att;
  }

  // The session is a parameter because the route test switches between the portal's session and
  // those of console users.
  Answer get(const std::string& target, const std::string& sid) {
    Request q = makeRequest("GET", target, {{"Cookie", "sid=" + sid}});
    return record([&](ResponseWriter& w) { routes_(w, q); });
  }

  std::string sid_;
  int counter_ = 0;
  std::vector<std::string> reports_;
  std::vector<std::string> startFiles_;
};

TEST_F(OrgExportTest, PackageInItsOrder) {
  const std::vector<const AuditDoc*> rows = customerRows();
  // Three rows are needed: one current, one expired and one whose file gets damaged.
  ASSERT_GE(rows.size(), 3u);
  storeDoc(*rows[0], "aktuell");
  // This validity ended before the export's day, 2026-03-10. An expired document is still packed,
  // but the contents mark it and a draft is added for it.
  storeDoc(*rows[1], "alt", "2025-01-01T00:00:00Z");
  // The third document's file no longer decrypts: it is overwritten with plain garbage
  // under the encrypted format's name.
  const std::string broken = storeDoc(*rows[2], "kaputt");
  {
    const auto slash = broken.find('/');
    const std::string path =
        attachDir(store().dataDir(), broken.substr(0, slash)) + "/" + broken.substr(slash + 1);
    // "r+b" keeps the existing bytes and changes them in place, whereas "wb" would empty the file.
    // Eight bytes from offset 20 on are replaced, and fclose has to flush them before the export
    // reads the file.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 20, SEEK_SET);
    fputs("XXXXXXXX", f);
    fclose(f);
  }
  store().Write([&](Tx& tx) {
    // Stored out of order on purpose: oldest first, a number in between, then two reviews of the
    // same day at 09:00 and 15:00.
    tx.Mut(bakery)->P["accessReviews"] =
        Json::array({Json{{"at", "2026-02-01T09:00:00Z"}}, 7, Json{{"at", "2026-03-01T09:00:00Z"}},
                     Json{{"at", "2026-03-01T15:00:00Z"}}});
  });

  const OrgExportResult pkg = orgExport(*app_, bakery, "Clara Chefin");
  EXPECT_EQ(pkg.fileName, "Audit-Paket-Baeckerei-Test-2026-03-10.zip");
  const std::vector<Entry> es = unzip(pkg.bytes);
  ASSERT_FALSE(es.empty());
  for (const Entry& e : es) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  std::vector<std::string> want;
  // The tables open the package, in the order of the list of kinds.
  for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds())
    want.push_back("listen/" + k.Key + ".csv");
  const std::string file0 = "dokumente/" + rows[0]->Key + "_" + rows[0]->Key + ".pdf";
  const std::string file1 = "dokumente/" + rows[1]->Key + "_" + rows[1]->Key + ".pdf";
  const std::string file2 = "dokumente/" + rows[2]->Key + "_" + rows[2]->Key + ".pdf";
  want.push_back(file0);
  want.push_back(file1);  // the broken third is not there
  for (const char* fw :
       {"alle-frameworks", "iso27001", "nis2", "grundschutz", "tom", "dsgvo", "cis", "nist"}) {
    want.push_back(fmt::format("compliance/compliance-{}.pdf", fw));
  }
  want.push_back("sicherheit/00-Sicherheitsnachweis-gesamt.pdf");
  want.push_back("sicherheit/sec.identity.pdf");
  want.push_back("sicherheit/sec.email.pdf");
  const std::vector<BaselineReq>& reqs = baselineCatalog();
  ASSERT_GE(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (i == 2) continue;  // its proof failed; the number is skipped
    // Numbers come from the position in the catalogue and do not close up: 01 and 02 are followed
    // by 04.
    want.push_back(fmt::format("sicherheit/einzeln/{:02d}-{}.pdf", i + 1, safeFile(reqs[i].Title)));
  }
  want.push_back("richtlinien/00-Richtlinien-Hinweise-gesamt.pdf");
  want.push_back("richtlinien/schlüssel.pdf");
  want.push_back("richtlinien/kennwort.pdf");
  want.push_back("dokumente/00-Leitfaden-Audit-Dokumente.pdf");
  const std::vector<std::string> got = names(es);
  // The drafts follow the guide; which rows have one is the register's business, so they
  // are compared as the part of the list between the guide and the reports.
  auto guide = std::find(got.begin(), got.end(), "dokumente/00-Leitfaden-Audit-Dokumente.pdf");
  auto report = std::find(got.begin(), got.end(), "berichte/Kundenbericht-2026-Q1.pdf");
  // Both ends must be found before the loop, because stepping on from got.end() would be
  // undefined.
  ASSERT_NE(guide, got.end());
  ASSERT_NE(report, got.end());
  for (auto it = guide + 1; it != report; ++it) {
    EXPECT_TRUE(hasPrefix(*it, "dokumente/Entwuerfe/") && hasSuffix(*it, "-ENTWURF.pdf")) << *it;
    // The drafts are taken over from the result itself, so the comparison of the whole list says
    // nothing about which drafts exist. That is why the expired row's draft is looked for
    // separately.
    want.push_back(*it);
  }
  EXPECT_NE(
      std::find(guide, report, "dokumente/Entwuerfe/" + safeFile(rows[1]->Title) + "-ENTWURF.pdf"),
      report)
      << "the expired document has its draft";
  for (const char* q : {"2026-Q1", "2025-Q4", "2025-Q3", "2025-Q2"}) {
    want.push_back(fmt::format("berichte/Kundenbericht-{}.pdf", q));
  }
  // Newest first, the element that is no object skipped, the second of one day renamed.
  want.push_back("ISO27001/Pruefung-2026-03-01.csv");
  // Newest first also decides the suffix: the 15:00 review gets the plain name and the 09:00 one
  // becomes "-2".
  want.push_back("ISO27001/Pruefung-2026-03-01-2.csv");
  want.push_back("ISO27001/Pruefung-2026-02-01.csv");
  for (const char* n : {"ISO27001/Nachweismatrix.csv", "00-Audit-Uebersicht.pdf", "00-Start.html",
                        "00-Gesamtdokumentation.pdf", "LIESMICH.txt"}) {
    want.push_back(n);
  }
  EXPECT_EQ(got, want);
  const auto newest = std::find(got.begin(), got.end(), "ISO27001/Pruefung-2026-03-01.csv");
  ASSERT_NE(newest, got.end());
  // reviewCSV returns the review's time, so the content shows which of the two reviews got the
  // plain name.
  EXPECT_EQ(es[size_t(newest - got.begin())].data, "2026-03-01T15:00:00Z");

  EXPECT_EQ(reports_,
            (std::vector<std::string>{
                "berichte/Kundenbericht-2026-Q1.pdf", "berichte/Kundenbericht-2025-Q4.pdf",
                "berichte/Kundenbericht-2025-Q3.pdf", "berichte/Kundenbericht-2025-Q2.pdf"}));
  ASSERT_GE(startFiles_.size(), 2u);
  // The start page lists itself and the LIESMICH, although the latter is packed after it. The
  // complete PDF also comes later but is missing from the list, as the count of 0 below confirms.
  EXPECT_EQ(startFiles_[startFiles_.size() - 2], "00-Start.html");
  EXPECT_EQ(startFiles_.back(), "LIESMICH.txt");
  EXPECT_EQ(std::count(startFiles_.begin(), startFiles_.end(), "00-Gesamtdokumentation.pdf"), 0);
  EXPECT_EQ(std::count(startFiles_.begin(), startFiles_.end(), "00-Audit-Uebersicht.pdf"), 1);

  const std::string readme = es.back().data;
  const std::string head =
      "Komplett-Export für Bäckerei Test\nErstellt am 10.03.2026 11:00 von Clara Chefin mit "
      "Pelkar 2.3.0\n\nInhalt:\n";
  ASSERT_EQ(readme.substr(0, head.size()), head);
  EXPECT_TRUE(
      hasSuffix(readme, "\n\nCSV-Dateien: Trennzeichen Semikolon, UTF-8 (für Excel geeignet).\n"));
  // The contents have their own order: the complete PDF and the start page lead here, although
  // they are packed near the end, and the first table follows only on the fifth line.
  const std::vector<std::string> lines = split(readme.substr(head.size()), "\n");
  EXPECT_EQ(lines[0],
            "00-Gesamtdokumentation.pdf               ALLES IN EINER PDF: Audit-Status, "
            "Sicherheitsbewertung, IT-Dokumentation, Richtlinien, Dokumente");
  EXPECT_EQ(lines[1],
            "00-Start.html                            Startseite zum Durchklicken (im "
            "Browser öffnen)");
  const orgtab::OrgTableKind& first = orgtab::orgTableKinds()[0];
  // The folder stands outside the padding: 7 characters of "listen/", 32 for the file name and a
  // space put the title after 40 characters.
  EXPECT_EQ(lines[4],
            "listen/" + padName(first.Key + ".csv", 32) + " " + first.Title + " (0 Einträge)");
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has(padName(file1) + " " + rows[1]->Title + " (abgelaufen – erneuern)"));
  EXPECT_TRUE(has(padName(file2) + " " + rows[2]->Title + " (aktuell)")) << "listed, not packed";
  EXPECT_TRUE(has(padName("ISO27001/Pruefung-2026-03-01-2.csv") +
                  " Zugriffsrechte-Prüfung durch den Kunden (A.5.18)"));
  // The number is the size of the catalogue, so the proof that failed is counted although it has
  // no file in the folder.
  EXPECT_TRUE(has(fmt::format("{} Sicherheitsnachweis je einzelner Einstellung ({} Dateien)",
                              padName("sicherheit/einzeln/"), reqs.size())));
  EXPECT_TRUE(has(padName("compliance/compliance-tom.pdf") +
                  " Compliance-Nachweis DSGVO – TOMs (Art. 32)"));
  // Padded by characters, not bytes: "ü" and "–" line up with the ASCII names.
  EXPECT_TRUE(has("richtlinien/schlüssel.pdf" + std::string(15, ' ') + " Hinweis: Schlüssel"));
  // Looks for at least one document that is missing. Its file column is a dash and 39 spaces, 40
  // characters in all, then the separating space; the check for a non-space after that rules out
  // wider padding. The index counts bytes, which fits because lead holds the same UTF-8 dash.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    const std::string lead = "–" + std::string(39, ' ') + " ";
    return hasPrefix(l, lead) && l[lead.size()] != ' ' &&
           l.find(" – FEHLT (Vorlage: ") != std::string::npos;
  }));
}

TEST_F(OrgExportTest, WithoutProducersThePackageStillComes) {
  // Replaces everything SetUp filled in with empty producers. The compliance PDFs are still
  // expected, so they do not depend on these.
  orgExportProducers(*app_) = OrgExportProducers{};
  const std::vector<Entry> es = unzip(orgExport(*app_, bakery, "x").bytes);
  const std::vector<std::string> got = names(es);
  EXPECT_EQ(got.back(), "LIESMICH.txt");
  EXPECT_EQ(std::count(got.begin(), got.end(), "00-Gesamtdokumentation.pdf"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "compliance/compliance-nis2.pdf"), 1);
  // Without the handbook the contents start with the tables.
  EXPECT_NE(es.back().data.find("Inhalt:\nlisten/tickets.csv "), std::string::npos);
}

TEST_F(OrgExportTest, Routes) {
  const Answer a = get("/api/portal/org/export", sid_);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"Audit-Paket-Baeckerei-Test-2026-03-10.zip\"");
  EXPECT_EQ(unzip(a.body).back().name, "LIESMICH.txt");

  // One console user is tied to the other customer, the second to the bakery and to an
  // organisation without a name.
  std::string outside, inside, nameless;
  store().Write([&](Tx& tx) {
    const std::string other = add(tx, "Organisation", {{"displayName", "Fremde GmbH"}})->ID;
    nameless = add(tx, "Organisation", {})->ID;
    outside = signIn(tx, "u1", "incident", false, {other});
    inside = signIn(tx, "u2", "incident", false, {bakery, nameless});
  });
  const Answer refused = get("/api/orgexport/" + bakery, outside);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(parseJson(refused.body), (Json{{"error", "Keine Berechtigung für diese Aktion"}}));
  EXPECT_EQ(get("/api/orgexport/" + bakery, inside).code, 200);
  // Permission is checked before existence: an unknown ID gives 403 to a user who is limited to
  // other customers, while the nameless organisation gives 400 to the user who may see it.
  for (const std::string& id : {nameless, std::string("nichts")}) {
    const Answer no = get("/api/orgexport/" + id, id == nameless ? inside : outside);
    EXPECT_EQ(no.code, id == nameless ? 400 : 403) << id;
  }
  const Answer bad = get("/api/orgexport/" + nameless, inside);
  EXPECT_EQ(parseJson(bad.body), (Json{{"error", "Kunde nicht gefunden"}}));
  // The portal session reaches no console route.
  EXPECT_EQ(get("/api/orgexport/" + bakery, sid_).code, 403);
}

TEST_F(OrgExportTest, AnArchiveThatCannotBeFinishedIsTheServersFault) {
  // The tables come before every producer, outside their catch: a table that cannot be read
  // stops the whole package, and the answer must not blame the caller. The failing kind
  // would stay in the process-wide list of kinds for the tests after this one, so the
  // request runs in a process of its own.
  const auto child = [this] {
    const orgtab::OrgTableKind broken[] = {{"kaputt", "Kaputte Tabelle"}};
    orgtab::insertOrgTableKinds("ticket-protokoll", broken);
    // Takes the place of the table builder for this app and throws for whatever kind it is asked
    // for.
    orgtab::orgPortalSlots(*app_).orgTableISO = [](const Tx&, std::string_view, std::string_view,
                                                   const orgtab::LiveFn&, orgtab::orgTbl&) {
      throw Error("Tabelle nicht lesbar");
    };
    const Answer a = get("/api/portal/org/export", sid_);
    // The death test matches its pattern against the child's stderr, so status and body are
    // printed there.
    std::fprintf(stderr, "%d %s\n", a.code, a.body.c_str());
    // Ends the process at once, without destructors or exit handlers. The code is 0 only if the
    // status is 500 and the body carries the table's error text.
    std::_Exit(a.code == 500 && a.body.find("Tabelle nicht lesbar") != std::string::npos ? 0 : 1);
  };
  // In this style the child starts the test program again and runs this test from its beginning,
  // SetUp and login included, instead of going on from a fork of a process that may have threads.
  // It has to be set before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "500 .*Tabelle nicht lesbar");
}

}  // namespace
}  // namespace pelkar::testing
