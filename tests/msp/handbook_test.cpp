// The customer IT handbook: the layout's two runs, the cover, contents and dividers, the
// table pages with their column choice and status colours, the reductions of the software
// and ticket tables, the access-review CSV, a producer that fails, and the downloads with
// their refusals and file name, in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compliance/documents.h"
#include "iso_fixture.h"
#include "msp/audit/access_review.h"
#include "msp/handbook.h"
#include "msp/handbook_parts.h"
#include "render/download.h"
#include "render/pdf.h"

namespace pelkar::testing {
namespace {

using orgtab::orgTbl;

// The handbook is tested from its pieces up to the finished download: layout and contents lines,
// cover, table pages, table reductions, then the chapters of a customer and the routes that
// deliver them. Checks on drawing search the raw page content for operators such as "(42) Tj",
// while checks on readable text and page counts write the PDF to a file and run external tools on
// it. Page numbers inside the layout count from 0 and printed ones from 1, so many expectations
// add one. Tests that need the tools or the store use the fixture, the others call the functions
// directly.
class Handbook : public IsoApp {
 protected:
  // pdftotext of a PDF held in memory, white space collapsed, pages joined.
  std::string textOf(const std::string& bytes, const std::string& name = "t.pdf") {
    write(name, bytes);
    return pdfText(name);
  }
  // Takes the number behind the "Pages:" label of pdfinfo; stoi skips the blanks between them.
  // Without such a line the result is -1, which fails a comparison with a real page count.
  int pageCount(const std::string& bytes, const std::string& name = "n.pdf") {
    write(name, bytes);
    const ToolResult r = runTool("pdfinfo " + file(name));
    const size_t at = r.out.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
  }
};

// The counts 1 and 58 come back on the cover as "1 von 58".
hbTexts someTexts(const std::string& org = "Kanzlei Test") {
  hbTexts t;
  t.company = "Muster IT";
  t.org = org;
  t.by = "Anna Admin";
  t.stand = "10.02.2026";
  t.sync = "noch kein Abgleich";
  t.now = "10.02.2026 11:00";
  t.docsAll = 58;
  t.docsOK = 1;
  return t;
}

// `parts` parts spread over eight chapters, part k with 1 + k % 3 pages.
std::vector<hbChapter> chaptersWith(int parts) {
  // There are eight chapters whatever the number of parts, so a single part leaves seven of them
  // empty.
  std::vector<hbChapter> out(8);
  for (int c = 0; c < 8; ++c) {
    out[c].Title = fmt::format("Kapitel Nummer {}", c + 1);
    out[c].Intro = "Worum es in diesem Kapitel geht.";
  }
  for (int k = 0; k < parts; ++k) {
    hbPart p{fmt::format("Teil {} mit einem Titel", k + 1), {}};
    // The body is only a PDF comment and draws nothing; the layout tests need the number of pages,
    // not their content. Parts 1 to 4 get 1, 2, 3 and 1 pages.
    for (int i = 0; i <= k % 3; ++i) p.Bodies.push_back(fmt::format("% Seite {}\n", i));
    // Parts are dealt out in turn: the ninth (k = 8) lands in the first chapter again.
    out[k % 8].Parts.push_back(std::move(p));
  }
  return out;
}

// The length of the contents shifts the pages that the contents print, so the layout found first
// must still hold once the real contents are drawn.
TEST(HandbookLayout, SecondRunAgreesWithTheFirst) {
  for (int parts : {1, 40, 150}) {
    const auto chapters = chaptersWith(parts);
    hbLayout first;
    const hbRendered r = hbLayOut(chapters, &first);
    EXPECT_EQ(r.layout.chapterStart, first.chapterStart) << parts;
    EXPECT_EQ(r.layout.partStart, first.partStart) << parts;
    EXPECT_EQ(r.layout.total, first.total) << parts;
    // The cover is page 0 and the contents follow from page 1, so with two contents pages the
    // first chapter starts at index 3.
    EXPECT_EQ(r.layout.chapterStart[0], int(r.toc.bodies.size()) + 1) << parts;
    // Makes sure the largest case really spreads the contents over several pages, where a wrong
    // page count would show.
    if (parts == 150) {
      EXPECT_GT(r.toc.bodies.size(), 1u);
    }
    // Every contents line links to the page it prints.
    for (size_t p = 0; p < r.toc.bodies.size(); ++p) {
      for (const asmLink& l : r.toc.links[p]) {
        // A link's target counts from 0 and the printed number from 1: target 41 is printed as 42.
        EXPECT_NE(r.toc.bodies[p].find(fmt::format("({}) Tj", l.Target + 1)), std::string::npos);
      }
    }
  }
}

TEST(HandbookLayout, EntriesFitAndLeaders) {
  pdfDoc d;
  d.newPage();
  d.y = 500;
  // Starts empty: hbEntry itself adds the list for the page, which the size of 1 below confirms.
  std::vector<std::vector<asmLink>> links;
  hbEntry(d, links, 40, 9, false, pdfBlack, "Kurz", 41);
  // Far wider than the line, so the title must be shortened; the check below that the full title
  // is absent proves it.
  const std::string longTitle(300, 'W');
  hbEntry(d, links, 40, 9, false, pdfBlack, longTitle, 2);
  // Eight characters are never shortened; too wide here, they leave no gap for a leader.
  hbEntry(d, links, 500, 9, false, pdfBlack, "MMMMMMMM", 3);
  ASSERT_EQ(links.size(), 1u);
  ASSERT_EQ(links[0].size(), 3u);
  EXPECT_EQ(links[0][0].Target, 41);
  // The clickable area reaches from 3 below to 9 above the starting height of 500.
  EXPECT_DOUBLE_EQ(links[0][0].Y1, 497);
  EXPECT_DOUBLE_EQ(links[0][0].Y2, 509);
  EXPECT_NE(d.pages[0].find("(42) Tj"), std::string::npos);
  // Leaders behind the short and the shortened title, none behind the crowded one.
  size_t leaders = 0;
  // The dash pattern is set once for each leader, so counting it counts the leaders.
  for (size_t at = d.pages[0].find("[0.5 2.5] 0 d"); at != std::string::npos;
       at = d.pages[0].find("[0.5 2.5] 0 d", at + 1)) {
    ++leaders;
  }
  EXPECT_EQ(leaders, 2u);
  EXPECT_NE(d.pages[0].find("(MMMMMMMM) Tj"), std::string::npos);
  EXPECT_EQ(d.pages[0].find(longTitle), std::string::npos);

  EXPECT_EQ(prefixIf(", ", "Hauptstr. 1"), ", Hauptstr. 1");
  // A blank address and a placeholder still in its brackets count as missing, so no lone comma is
  // printed.
  for (const char* empty : {"", "   ", "[Adresse des Kunden]"})
    EXPECT_EQ(prefixIf(", ", empty), "");
}

TEST_F(Handbook, CoverStaysOnePage) {
  // One word of 200 letters has no blank to wrap at, so the name must be broken inside the word
  // and finally cut. The byte \x85 searched for below is the ellipsis in the Windows-1252
  // encoding.
  hbTexts t = someTexts(std::string(200, 'N'));
  t.vars["KundeAdresse"] = std::string(150, 'A') + " " + std::string(149, 'B');
  // The cover draws only the "4 von 5" of this text as the figure.
  t.vars["MfaQuote"] = "4 von 5 aktiven Benutzern";
  const auto cover = hbCover(t, 123, 8);
  ASSERT_EQ(cover.size(), 1u);
  // The cover is a bare page body, so it is wrapped into a one-page document before pdfinfo can
  // count it.
  const std::string one = pdfAssemble("x", {{cover[0], "", "", {}}}, {});
  EXPECT_EQ(pageCount(one), 1);
  // PELKAR_RENDER_SAMPLES keeps the cover for a look with a viewer.
  if (const char* keep = std::getenv("PELKAR_RENDER_SAMPLES")) {
    std::ofstream(std::string(keep) + "/deckblatt-lang.pdf", std::ios::binary) << one;
  }
  for (const char* drawn : {"(123 Seiten in 8 Kapiteln, mit Inhaltsverzeichnis und Lesezeichen) Tj",
                            "(4 von 5) Tj", "(1 von 58) Tj", "(Mehrfaktor-Anmeldung) Tj"}) {
    EXPECT_NE(cover[0].find(drawn), std::string::npos) << drawn;
  }
  // The name keeps three lines, the third shortened; the address two.
  EXPECT_NE(cover[0].find("\x85) Tj"), std::string::npos);
}

TEST_F(Handbook, AssembledPagesBookmarksAndEmptyChapters) {
  // Twelve parts give the first four chapters two each and the others one, so clearing the sixth
  // removes a single part.
  auto chapters = chaptersWith(12);
  chapters[5].Parts.clear();  // a chapter without parts stays
  const hbTexts t = someTexts();
  const std::string pdf = hbAssemble(t, chapters);
  write("hb.pdf", pdf);
  const ToolResult check = runTool("qpdf --check " + file("hb.pdf"));
  EXPECT_EQ(check.status, 0) << check.out;
  const ToolResult js = runTool("qpdf --json --json-key=outlines " + file("hb.pdf"), false);
  const Json outline = parseJson(js.out).at("outlines");
  // Laid out again from the same chapters to get the expected page numbers; this holds because the
  // layout depends only on its input.
  const hbRendered r = hbLayOut(chapters);
  // One bookmark for the contents and one for each of the eight chapters, the empty one included.
  ASSERT_EQ(outline.size(), 9u);
  EXPECT_EQ(outline[0].at("title"), "Inhaltsverzeichnis");
  EXPECT_EQ(outline[0].at("destpageposfrom1"), 2);
  for (size_t c = 0; c < 8; ++c) {
    const Json& o = outline[c + 1];
    EXPECT_EQ(o.at("title"), fmt::format("{} Kapitel Nummer {}", c + 1, c + 1));
    EXPECT_EQ(o.at("destpageposfrom1"), r.layout.chapterStart[c] + 1);
    ASSERT_EQ(o.at("kids").size(), chapters[c].Parts.size());
    // Only a chapter with parts has something to fold, so the closed state is checked just there.
    if (!chapters[c].Parts.empty()) {
      EXPECT_EQ(o.at("open"), false);
    }
    for (size_t j = 0; j < chapters[c].Parts.size(); ++j) {
      EXPECT_EQ(o["kids"][j].at("destpageposfrom1"), r.layout.partStart[c][j] + 1);
    }
  }
  EXPECT_EQ(pageCount(pdf), r.layout.total);
  const std::string text = textOf(pdf);
  EXPECT_NE(text.find("6 Kapitel Nummer 6"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("Seite 2 von {}", r.layout.total)), std::string::npos);
  EXPECT_NE(text.find("Kanzlei Test · Kapitel 6 · Kapitel Nummer 6"), std::string::npos);
}

TEST_F(Handbook, TablePages) {
  orgTbl big;
  big.Cols = {"Name", "Status", "Notiz"};
  // The numbers are padded to four digits, so a search for one row cannot hit the start of
  // another.
  for (int i = 0; i < 1600; ++i) big.Rows.push_back({fmt::format("R{:04d}", i), "Ja", "x"});
  const std::string pdf = hbTablePDF("Fuß", "Große Liste", "Kunde: K", "Beschreibung", big, {});
  const std::string text = textOf(pdf, "big.pdf");
  // The page states the full count of 1600, though only the rows R0000 to R1499 are printed; the
  // remaining 100 are covered by the closing note.
  EXPECT_NE(pdf.find("(1600) Tj"), std::string::npos);
  const size_t last = text.find("R1499");
  EXPECT_NE(last, std::string::npos);
  EXPECT_EQ(text.find("R1500"), std::string::npos);
  // The search starts at the last printed row, so the note must come after the table.
  EXPECT_NE(
      text.find("Weitere 100 Einträge stehen in der vollständigen Liste im Audit-Paket.", last),
      std::string::npos);
  // Status cells are green, the first column bold.
  EXPECT_NE(
      pdf.find(fmt::format("{:.3f} {:.3f} {:.3f} rg /F1", pdfGreen.r, pdfGreen.g, pdfGreen.b)),
      std::string::npos);

  orgTbl none;
  none.Cols = {"A", "B"};
  const std::string empty = hbTablePDF("Fuß", "Leer", "Kunde: K", "Text", none, {"A"});
  EXPECT_EQ(pageCount(empty, "empty.pdf"), 1);
  EXPECT_NE(empty.find("(0) Tj"), std::string::npos);
  EXPECT_NE(empty.find(
                fmt::format("{:.3f} {:.3f} {:.3f} rg /F1 9.5 Tf", pdfGray.r, pdfGray.g, pdfGray.b)),
            std::string::npos);
  // Description and note stand next to each other here because textOf collapses the line breaks
  // between them.
  EXPECT_NE(textOf(empty, "e.pdf").find("Text Keine Einträge vorhanden."), std::string::npos);
  // Rows without any column title cannot be shown, so the table counts as empty despite its one
  // row.
  orgTbl noCols;
  noCols.Rows = {{"a"}};
  EXPECT_NE(
      textOf(hbTablePDF("F", "T", "S", "", noCols, {}), "nc.pdf").find("Keine Einträge vorhanden."),
      std::string::npos);

  orgTbl wide;
  for (int c = 0; c < 10; ++c) wide.Cols.push_back(fmt::format("Spalte{}", c));
  wide.Rows.push_back(std::vector<std::string>(10, "v"));
  // None of the wanted titles exists, so the choice falls back to the first eight columns, Spalte0
  // to Spalte7.
  const std::string cols = textOf(hbTablePDF("F", "T", "S", "", wide, {"Fehlt", "Auch"}), "w.pdf");
  EXPECT_NE(cols.find("Spalte7"), std::string::npos);
  EXPECT_EQ(cols.find("Spalte8"), std::string::npos);
  // Eight shown columns set the rows at 7.2 pt; a wanted title picks only its column.
  EXPECT_NE(hbTablePDF("F", "T", "S", "", wide, {}).find("/F1 7.2 Tf"), std::string::npos);
  // One match is enough to drop the fallback, and the unknown title "X" is ignored.
  const std::string one = textOf(hbTablePDF("F", "T", "S", "", wide, {"Spalte3", "X"}), "o.pdf");
  EXPECT_NE(one.find("Spalte3"), std::string::npos);
  EXPECT_EQ(one.find("Spalte2"), std::string::npos);
}

// The cases fix that capitals do not matter, umlauts included, and that a longer text such as
// "nein, geplant" is still recognised. Words that merely sound positive, such as "aktiviert", keep
// the default colour.
TEST(HandbookTables, StatusColors) {
  struct Case {
    const char* value;
    pdfColor want;
  } cases[] = {
      {"Nein", pdfRed},
      {"nein, geplant", pdfRed},
      {"teilweise erfüllt", pdfAmber},
      {"nicht konform", pdfRed},
      {"Aus", pdfRed},
      {"an", pdfGreen},
      {"Ja", pdfGreen},
      {"Zugriff bleibt", pdfGreen},
      {"ENTFERNEN / ÄNDERN", pdfRed},
      {"ÜBERFÄLLIG", pdfRed},
      {"Bald fällig", pdfAmber},
      {"aktiviert", {}},
      {"vorhanden", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hbStatusColor(c.value), c.want) << c.value;
}

TEST(HandbookTables, SoftwareGroupsAndTicketsOfTheYear) {
  orgTbl sw;
  sw.Cols = {"Gerät", "Software", "Version", "Herausgeber"};
  // The three Editor rows differ in case but form one group, spelled as in its first row, with
  // each version listed once. The last row has too few cells and is dropped.
  sw.Rows = {{"PC1", "Editor", "1.0", "Hersteller A"},
             {"PC2", "Editor", "1.0", "Hersteller A"},
             {"PC3", "EDITOR", "2.0", "hersteller a"},
             {"PC1", "zip", "", "Z"},
             {"kurz", "x", "y"}};
  // Five versions on one device: three are named, the rest becomes "+2", and the device counts
  // once.
  for (int v = 1; v <= 5; ++v) sw.Rows.push_back({"PC9", "Browser", std::to_string(v), "B"});
  const orgTbl g = hbSoftware(sw);
  EXPECT_EQ(g.Cols, (std::vector<std::string>{"Software", "Herausgeber", "Versionen", "Geräte"}));
  ASSERT_EQ(g.Rows.size(), 3u);
  // Browser was added last but comes first, so the groups are sorted by name and not left in input
  // order.
  EXPECT_EQ(g.Rows[0], (std::vector<std::string>{"Browser", "B", "1, 2, 3, +2", "1"}));
  EXPECT_EQ(g.Rows[1], (std::vector<std::string>{"Editor", "Hersteller A", "1.0, 2.0", "3"}));
  EXPECT_EQ(g.Rows[2], (std::vector<std::string>{"zip", "Z", "", "1"}));

  // The creation times are written as local time without a zone, so the zone is fixed to keep the
  // result independent of the machine.
  ScopedTZ tz("Europe/Berlin");
  const Time now = *parseRFC3339("2026-04-15T10:00:00Z");
  auto local = [&](int months) { return localMinuteDE(addMonths(now, -months)); };
  orgTbl tickets;
  tickets.Cols = {"ID", "Erstellt", "Titel"};
  // Seen from 15 April 2026, 13 months back is March 2025 and falls out, 11 months back is May
  // 2025 and stays. A ticket without a date is kept rather than lost.
  tickets.Rows = {{"T1", local(13), "alt"}, {"T2", local(11), "neu"}, {"T3", "", "ohne"}};
  tickets.IDs = {"a", "b", "c"};
  const orgTbl recent = hbRecentTickets(tickets, now);
  ASSERT_EQ(recent.Rows.size(), 2u);
  EXPECT_EQ(recent.Rows[0][0], "T2");
  EXPECT_EQ(recent.Rows[1][0], "T3");
  // The IDs must be filtered together with the rows, or T2 would carry the ID of T1.
  EXPECT_EQ(recent.IDs, (std::vector<std::string>{"b", "c"}));
  orgTbl other;
  other.Cols = {"A"};
  other.Rows = {{"1"}};
  // Without the column "Erstellt" there is nothing to judge by, so the table keeps all its rows.
  EXPECT_EQ(hbRecentTickets(other, now).Rows.size(), 1u);
}

TEST(HandbookTables, ReviewCsvAndFailingProducers) {
  // The second name holds a quote and a semicolon, which must survive being written as CSV and
  // read back. That row also has no upn, which must not shift the later columns.
  const Json rec = {{"at", "2026-06-01T08:00:00Z"},
                    {"by", "Clara"},
                    {"rows", Json::array({{{"name", "Anna"}, {"upn", "a@x"}, {"keep", true}},
                                          {{"name", "Ben \"B\"; X"}, {"keep", false}}})}};
  const orgTbl t = csvTable(reviewCSV(rec));
  ASSERT_FALSE(t.Cols.empty());
  EXPECT_EQ(t.Cols[0], "Benutzer");
  ASSERT_EQ(t.Rows.size(), 2u);
  EXPECT_EQ(t.Rows[1][0], "Ben \"B\"; X");
  EXPECT_EQ(t.Rows[1][6], "ENTFERNEN / ÄNDERN");
  EXPECT_TRUE(csvTable("").Cols.empty());

  hbChapter c;
  // An exception, an empty result and a PDF without pages each leave the part out and do not stop
  // the chapter, so one broken document cannot cost the whole handbook.
  hbAdd(c, "wirft", []() -> std::string { throw std::runtime_error("kaputt"); });
  hbAdd(c, "leer", [] { return std::string(); });
  hbAdd(c, "ohne Seiten", [] { return std::string("%PDF-1.4\n"); });
  pdfDoc d;
  d.newPage();
  hbAdd(c, "gut", [&] { return d.bytes("gut"); });
  ASSERT_EQ(c.Parts.size(), 1u);
  EXPECT_EQ(c.Parts[0].Title, "gut");
  EXPECT_EQ(c.Parts[0].Bodies.size(), 1u);
}

TEST_F(Handbook, ChaptersOfACustomer) {
  app->store().Write([&](Tx& tx) {
    Obj* o = tx.Mut("org1");
    // The 7 between the two reviews is not an object and must be skipped without disturbing its
    // neighbours.
    o->P["accessReviews"] = Json::array(
        {Json{{"at", "2026-01-20T09:00:00Z"}, {"by", "Clara"}, {"rows", Json::array()}}, 7,
         Json{{"at", "2026-06-05T09:00:00Z"}, {"by", "Clara"}, {"rows", Json::array()}}});
  });
  // One register document released by the customer: its text comes filled in, not as a draft.
  const AuditDoc* released = nullptr;
  // Takes the first document that has a template and is not produced automatically. The pointer is
  // used after the loop, so auditDocs() has to refer to a list that lives on.
  for (const AuditDoc& d : auditDocs()) {
    if (!d.Template.empty() && d.Auto.empty() && !released) released = &d;
  }
  ASSERT_NE(released, nullptr);
  app->store().Write([&](Tx& tx) {
    Obj d;
    d.Class = "AuditDocument";
    d.P["docKey"] = released->Key;
    d.Rel["org"] = {"org1"};
    // The attached file is what makes the document count as released; the object sets no separate
    // status.
    Attachment a;
    a.ID = "att1";
    a.Name = "unterschrieben.pdf";
    a.At = tx.now();
    d.Attachments.push_back(a);
    tx.Add(std::move(d));
  });
  hbTexts t = someTexts("Müller <GmbH>");
  const auto chapters = hbChapters(*app, "org1", t);
  ASSERT_EQ(chapters.size(), 8u);
  // Takes the index from 0, so titles(6) lists the seventh chapter.
  auto titles = [&](size_t c) {
    std::vector<std::string> out;
    for (const auto& p : chapters[c].Parts) out.push_back(p.Title);
    return out;
  };
  EXPECT_EQ(titles(0), (std::vector<std::string>{"Audit-Übersicht ISO/IEC 27001 und Nachweismatrix",
                                                 "Kundenbericht 2026-Q1"}));
  const auto c2 = titles(1);
  ASSERT_EQ(c2.size(), 8u);
  EXPECT_EQ(c2[4], "Compliance-Nachweis DSGVO – TOMs (Art. 32)");
  EXPECT_EQ(c2[7], "Compliance-Nachweis NIST CSF 2.0");
  EXPECT_EQ(titles(2).size() + titles(3).size() + titles(4).size(), 29u);
  EXPECT_EQ(titles(4)[0], "Änderungsregister (Change Management)");
  EXPECT_EQ(titles(5).size(), 12u);
  EXPECT_EQ(titles(6)[0], "Leitfaden zu allen Audit-Dokumenten");
  const auto c7 = titles(6);
  EXPECT_EQ(std::count(c7.begin(), c7.end(), released->Title + " (freigegeben)"), 1) << c7[1];
  // Everything in this chapter is a draft except the guide at its start and the one released
  // document, hence the size minus two.
  EXPECT_EQ(std::count_if(c7.begin(), c7.end(),
                          [](const std::string& s) { return s.ends_with(" (Entwurf)"); }),
            std::ptrdiff_t(c7.size()) - 2);
  // The newest review comes first, the reverse of the stored order, and the overview of all
  // evidence closes the chapter.
  EXPECT_EQ(titles(7), (std::vector<std::string>{"Zugriffsrechte-Prüfung vom 05.06.2026",
                                                 "Zugriffsrechte-Prüfung vom 20.01.2026",
                                                 "Übersicht aller Nachweise und Dateien"}));
}

TEST_F(Handbook, DownloadsRefusalsAndName) {
  // The date in the file name is taken from this clock, so it is set before the handbook is made.
  now = *parseRFC3339("2026-03-01T10:00:00Z");
  add("Organisation", {{"displayName", "Zahnarztpraxis Süd"}}, {}, "org2");
  const OrgHandbook hb = orgHandbook(*app, "org2", "Anna");
  ASSERT_EQ(hb.error, "");
  // For the file name the blank becomes a hyphen and the umlaut is written out: "Süd" turns into
  // "Sued".
  EXPECT_EQ(pdfDownload(hb.name, hb.bytes, now).contentDisposition,
            "attachment; filename=\"IT-Dokumentation-Zahnarztpraxis-Sued-2026-03-01.pdf\"");
  // An unknown customer is reported in the error field, which the route below turns into a 400.
  EXPECT_EQ(orgHandbook(*app, "nope", "Anna").error, "Kunde nicht gefunden");

  // Sessions of the new day: the fixture's own ran out with the clock's jump.
  std::string limited;
  app->store().Write([&](Tx& tx) {
    // This user is limited to org2, so the request for the existing org1 must end in a 403.
    limited = signIn(tx, "lim", "author", false, {"org2"});
    admin = signIn(tx, "admin2", "admin", true);
  });
  const Answer refused = send("GET", "/api/orghandbook/org1", "", limited);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(parseJson(refused.body), (Json{{"error", "Keine Berechtigung für diese Aktion"}}));
  const Answer missing = send("GET", "/api/orghandbook/nope", "", admin);
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(parseJson(missing.body), (Json{{"error", "Kunde nicht gefunden"}}));
  const std::string portal = portalLogin();
  ASSERT_FALSE(portal.empty());
  // The path names no customer; which handbook is delivered follows from the portal session alone.
  const Answer own = send("GET", "/api/portal/org/handbook.pdf", "", portal);
  EXPECT_EQ(own.code, 200);
  EXPECT_TRUE(own.body.starts_with("%PDF-1.4"));
  // The document title is stored as UTF-16, so the expected text is encoded the same way before
  // searching the bytes.
  EXPECT_NE(own.body.find(pdfUTF16("IT-Dokumentation und Audit-Handbuch – Müller <GmbH>")),
            std::string::npos);
  // The security-log entries of both routes are read back by the end-to-end test.
}

}  // namespace
}  // namespace pelkar::testing
