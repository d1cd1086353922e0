// The documents of the ISO matrix read back with outside tools: the CSV with Python's csv
// module, the start page with xmllint and Python's html.parser, the overview PDF fetched
// with curl and read with qpdf and pdftotext; the refusals of the downloads and the portal's
// quarterly report.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/json.h"
#include "iso_fixture.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/iso_matrix.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Writes each ISO document into the fixture's temporary folder and has an outside reader parse it,
// so the expectations apply to what a recipient's program sees. The CSV and the start page are
// generated directly from rows and context built in one store read, while the PDFs are fetched
// with curl under a console or portal session. Download names carry the real date and not the
// fixture's fixed clock, hence today() in the expected headers. The Python scripts hand their
// findings back as JSON on standard output.
class IsoDocs : public IsoApp {
 protected:
  // The context travels with the rows because the start page and the link check resolve the
  // mandatory documents against the same one.
  struct Built {
    isoContext ctx;
    std::vector<isoRow> rows;
  };
  Built build(std::vector<std::string> qbr = {}) {
    return app->store().Read([&](const Tx& tx) {
      Built b{newIsoContext(*app, tx, "org1"), {}};
      // The report names have to be set before isoMatrix runs, since the rows resolve "Q" through
      // the context. Set afterwards, those rows would still list the reports as missing.
      b.ctx.qbr = std::move(qbr);
      b.rows = isoMatrix(tx, *tx.Get("org1"), b.ctx);
      return b;
    });
  }
};

TEST_F(IsoDocs, CsvReadsBackAsEightFieldRecords) {
  const Built b = build();
  const std::string csv = isoMatrixCSV(b.rows);
  write("matrix.csv", csv);
  EXPECT_EQ(csv.find('\r'), std::string::npos);
  // The raw literal leaves the backslashes for Python to read. The script requires the UTF-8 byte
  // order mark, cuts off its three bytes and drops the empty piece after the last newline; a file
  // without that final newline would lose its last record and fall short of the 101 rows.
  write("read.py", R"(import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), raw[:3]
rows = list(csv.reader(raw[3:].decode('utf-8').split('\n')[:-1], delimiter=';'))
print(json.dumps(rows))
)");
  const ToolResult r = runTool("/usr/bin/python3 " + file("read.py") + " " + file("matrix.csv"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Json rows = parseJson(r.out);
  // One header and 100 controls, so record i belongs to matrix row i - 1.
  ASSERT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows[0], Json::array({"Control", "Bezeichnung", "Bereich", "Status", "Zuständig",
                                  "Nachweise im Paket", "Fehlende Nachweise",
                                  "Beitrag des IT-Dienstleisters"}));
  std::set<std::string> empty;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 8u) << rows[i].dump();
    EXPECT_EQ(rows[i][0], b.rows[i - 1].ID);
    if (rows[i][7].get<std::string>().empty()) empty.insert(rows[i][0].get<std::string>());
  }
  EXPECT_EQ(empty, (std::set<std::string>{"A.8.1", "A.8.2", "A.8.3", "A.8.5", "A.8.7", "A.8.8",
                                          "A.8.9", "A.8.10", "A.8.12", "A.8.13", "A.8.15", "A.8.16",
                                          "A.8.24", "A.8.32"}));
  // A field with "; " is quoted in the bytes; a plain one is not.
  bool quoted = false;
  for (const isoRow& row : b.rows) {
    // Rebuilds the evidence column as the CSV joins it. A list of check titles brings in "; ",
    // which contains the delimiter and forces quoting. The search takes the text as it is, so it
    // relies on these entries holding no quotation mark, which CSV would double.
    const std::string ev = join(row.Evidence, " | ");
    if (ev.find("; ") == std::string::npos) continue;
    EXPECT_NE(csv.find(";\"" + ev + "\";"), std::string::npos) << row.ID;
    quoted = true;
  }
  // Without at least one such row the loop above would pass without having tested anything.
  EXPECT_TRUE(quoted);
  EXPECT_NE(csv.find("\nA.7.1;"), std::string::npos);
}

TEST_F(IsoDocs, StartPageIsValidEscapedAndLinksIntoThePackage) {
  const Built b =
      build({"berichte/Kundenbericht-2026-Q1.pdf", "berichte/Kundenbericht-2025-Q4.pdf"});
  // Handed over unsorted. The page is expected to list them in byte order, with capitals before
  // small letters: listen/B.csv comes before listen/b.csv, and ISO27001/ before dokumente/.
  const std::vector<std::string> files = {"listen/b.csv", "ISO27001/Nachweismatrix.csv",
                                          "listen/B.csv", "00-Audit-Uebersicht.pdf",
                                          "dokumente/ä.pdf"};
  const std::string html = isoStartHTML("A & B", "Müller <GmbH>", b.rows, b.ctx, files,
                                        *parseRFC3339("2026-02-10T10:00:00Z"));
  write("start.html", html);
  EXPECT_EQ(html.find('\n'), std::string::npos);
  const ToolResult lint = runTool("xmllint --html --noout " + file("start.html"));
  EXPECT_EQ(lint.status, 0) << lint.out;
  // Any message fails the test, even one that leaves the exit status at zero.
  EXPECT_EQ(lint.out, "");

  // Collects the title, all link targets, and separately those under the heading "Alle Dateien".
  // The last start tag seen stays h2 until another tag opens, so text placed directly after a
  // closing h2 would replace the remembered heading.
  write("links.py", R"(import json, sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__(); self.title = ''; self.in_title = False; self.hrefs = []
        self.h2 = None; self.files = []
    def handle_starttag(self, tag, attrs):
        if tag == 'title': self.in_title = True
        if tag == 'a':
            href = dict(attrs)['href']; self.hrefs.append(href)
            if self.h2 == 'Alle Dateien': self.files.append(href)
    def handle_endtag(self, tag):
        if tag == 'title': self.in_title = False
    def handle_data(self, data):
        if self.in_title: self.title += data
        if self.lasttag == 'h2': self.h2 = data
p = P(); p.feed(open(sys.argv[1], encoding='utf-8').read())
print(json.dumps({'title': p.title, 'hrefs': p.hrefs, 'files': p.files}))
)");
  const ToolResult r = runTool("/usr/bin/python3 " + file("links.py") + " " + file("start.html"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Json got = parseJson(r.out);
  // The parser has already decoded the entities, so this is the plain name; the next check looks
  // at the escaped bytes themselves.
  EXPECT_EQ(got["title"], "Audit-Paket Müller <GmbH>");
  EXPECT_NE(html.find("<title>Audit-Paket Müller &lt;GmbH&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("IT-Dienstleister: A &amp; B · Stand 10.02.2026"), std::string::npos);
  EXPECT_EQ(got["files"], Json::array({"00-Audit-Uebersicht.pdf", "ISO27001/Nachweismatrix.csv",
                                       "dokumente/ä.pdf", "listen/B.csv", "listen/b.csv"}));

  // Every link is a given file or the path part of a resolved evidence text.
  std::set<std::string> allowed(files.begin(), files.end());
  // Cuts the remark off an evidence text: "listen/benutzer.csv (Benutzer, 12 Einträge)" gives
  // "listen/benutzer.csv". A text without " (" stays whole.
  auto pathOf = [](const std::string& s) {
    const size_t at = s.find(" (");
    return at != std::string::npos && at > 0 ? s.substr(0, at) : s;
  };
  for (const isoRow& row : b.rows) {
    for (const std::string& e : row.Evidence) {
      // Each entry goes in by its parts, for a "Q" text that names several reports, and once more
      // as a whole, for a path that itself contains a comma and a space. The set may hold texts
      // that are no paths; it only bounds what the page may link to.
      for (const std::string& part : split(e, ", ")) allowed.insert(pathOf(part));
      allowed.insert(pathOf(e));
    }
  }
  for (const isoMandatoryRow& m : isoMandatory()) allowed.insert(pathOf(b.ctx.resolve(m.Ev).first));
  std::multiset<std::string> hrefs;
  for (const Json& h : got["hrefs"]) {
    hrefs.insert(h.get<std::string>());
    EXPECT_TRUE(allowed.count(h.get<std::string>())) << h;
  }
  // One link comes from the file list, which names each file once, so at least one more must stand
  // elsewhere on the page.
  EXPECT_GE(hrefs.count("00-Audit-Uebersicht.pdf"), 2u);
  EXPECT_GE(hrefs.count("ISO27001/Nachweismatrix.csv"), 2u);
  // "Q" rows (9, A.5.4, A.5.22): two report links each.
  EXPECT_EQ(hrefs.count("berichte/Kundenbericht-2026-Q1.pdf"), 3u);
  EXPECT_EQ(hrefs.count("berichte/Kundenbericht-2025-Q4.pdf"), 3u);
}

// A comma followed by a space separates links only between paths, not inside a bracketed remark. A
// sentence stays plain text even if it mentions listen/ or contains a slash, and quotes,
// ampersands and angle brackets are escaped in both cases. The expected strings are compared byte
// for byte, down to &#39; and &#34; for the quotes.
TEST(IsoLink, SplitsFileListsButNotCheckLists) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"berichte/a.pdf, berichte/b.pdf",
       "<a href=\"berichte/a.pdf\">berichte/a.pdf</a><br><a "
       "href=\"berichte/b.pdf\">berichte/b.pdf</a>"},
      {"compliance/compliance-iso27001.pdf (Prüfpunkte: Eins, zwei; Drei)",
       "<a href=\"compliance/compliance-iso27001.pdf\">compliance/compliance-iso27001.pdf "
       "(Prüfpunkte: Eins, zwei; Drei)</a>"},
      {"listen/benutzer.csv (Benutzer, 12 Einträge)",
       "<a href=\"listen/benutzer.csv\">listen/benutzer.csv (Benutzer, 12 Einträge)</a>"},
      {"Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt",
       "Zugriffsrechte-Prüfung im Kundenportal noch nicht durchgeführt"},
      {"Leitlinie (automatisch, siehe listen/ und compliance/)",
       "Leitlinie (automatisch, siehe listen/ und compliance/)"},
      {"a/b's \"x\" <y>", "a/b&#39;s &#34;x&#34; &lt;y&gt;"},
      {"d/x&y.pdf", "<a href=\"d/x&amp;y.pdf\">d/x&amp;y.pdf</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(isoLink(c.in), c.out) << c.in;
}

TEST_F(IsoDocs, OverviewPdfOverHttp) {
  // The result text is curl's -w output, status and content-disposition, while the PDF itself goes
  // into the file. The customer name "Müller <GmbH>" appears in the download name as Mueller-GmbH.
  const ToolResult r = curl(admin, "", "/api/isomatrix/org1/pdf", "overview.pdf");
  EXPECT_EQ(r.out, "200 attachment; filename=\"Audit-Uebersicht-ISO27001-Mueller-GmbH-" + today() +
                       ".pdf\"");
  const std::string text = pdfText("overview.pdf");
  for (const char* s : {"Auf einen Blick", "berichte/ (Kundenberichte je Quartal)",
                        "Nachweismatrix ISO/IEC 27001:2022", "Pflichtdokumente und häufig"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s;
  }
  // With layout set, pages() returns the whole document as a single entry, so front() is all of
  // it. The layout keeps table columns on one line, which lets a document's name and its state be
  // matched together.
  const std::string layout = pages("overview.pdf", true).front();
  int soa = 0;
  for (const std::string& line : split(layout, "\n")) {
    if (line.find("Erklärung zur Anwendbarkeit (SoA)") != std::string::npos ||
        line.find("Überwachung und Messung") != std::string::npos) {
      EXPECT_NE(line.find("vorhanden"), std::string::npos) << line;
      ++soa;
    }
    if (line.find("Überprüfung der Zugriffsrechte") != std::string::npos) {
      EXPECT_NE(line.find("fehlt"), std::string::npos) << line;
    }
  }
  // Exactly two lines may match, which also rules out a loop that found neither document.
  EXPECT_EQ(soa, 2);

  // The portal's address carries no customer id; the customer follows from the session.
  const std::string portal = portalLogin();
  EXPECT_EQ(
      curl(portal, "", "/api/portal/org/isomatrix.pdf", "own.pdf").out,
      "200 attachment; filename=\"Audit-Uebersicht-ISO27001-Mueller-GmbH-" + today() + ".pdf\"");
  EXPECT_NE(pdfText("own.pdf").find("Auf einen Blick"), std::string::npos);
}

TEST_F(IsoDocs, RefusalsAndTheQuarterlyReport) {
  std::string limited;
  // The scope is given by id, so the session can be created before org2 itself exists.
  app->store().Write([&](Tx& tx) { limited = signIn(tx, "tech1", "advop", false, {"org2"}); });
  add("Organisation", {{"displayName", "Andere"}}, {}, "org2");
  add("User", {{"displayName", "Kein Kunde"}}, {}, "plain");

  Answer a = send("GET", "/api/isomatrix/org1/pdf", "", limited);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(parseJson(a.body)["error"], "Kunde nicht gefunden");
  // The object exists but is a User and not an Organisation. The administrator asks, so the
  // refusal comes from the class and not from a limited scope.
  a = send("GET", "/api/isomatrix/plain/pdf", "", admin);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(parseJson(a.body)["error"], "Objekt nicht gefunden");
  // Counterpart to the first request: the same session gets its own customer, so the 404 for org1
  // is due to the scope and not to the role.
  a = send("GET", "/api/isomatrix/org2/pdf", "", limited);
  EXPECT_EQ(a.code, 200);

  const std::string portal = portalLogin();
  const ToolResult rep = curl(portal, "", "/api/portal/org/report.pdf?quarter=2026-Q1", "rep.pdf");
  EXPECT_EQ(rep.out,
            "200 attachment; filename=\"Kundenbericht-Mueller-GmbH-Q1-2026-" + today() + ".pdf\"");
  EXPECT_FALSE(pdfText("rep.pdf").empty());

  // A permission for a customer that is not in the store. The fixture's login leads to org1, so
  // the handler is called directly, past the route table.
  Perm lost;
  lost.UserID = "chefin";
  lost.Name = "Clara Chefin";
  lost.OrgPortal = true;
  lost.OwnOrg = "gone";
  Request q = makeRequest("GET", "/api/portal/org/report.pdf?quarter=2026-Q1");
  a = record([&](ResponseWriter& w) { hOrgReport(*app, w, q, lost); });
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(parseJson(a.body)["error"], "Bericht nicht verfügbar");
  // A console session does not reach the portal's routes.
  EXPECT_EQ(send("GET", "/api/portal/org/isomatrix.pdf", "", admin).code, 403);
}

}  // namespace
}  // namespace pelkar::testing
