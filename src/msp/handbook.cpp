/*
 * Builds a customer's complete handbook as one PDF: cover, table of contents, then for each
 * chapter a divider and the pages of its parts. orgHandbook gathers the texts in one store read,
 * gets the chapters and passes both to hbAssemble, which has hbLayOut work out the page numbers
 * before joining the pages. Page numbers are zero-based throughout with the cover as page 0, and 1
 * is added only when one is printed. hbLayOut counts the pages in the order in which hbAssemble
 * appends them; change one and the other must follow, or links, bookmarks and printed numbers go
 * astray.
 */
#include "msp/handbook.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "msp/audit/notes.h"
#include "msp/audit/secproof.h"
#include "msp/handbook_parts.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr pdfColor kHbText{0.22, 0.22, 0.22};
constexpr pdfColor kHbNavy{0.12, 0.30, 0.52};
constexpr pdfColor kHbPale{0.80, 0.88, 0.97};
constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";

// A layout value; the first run has none yet and prints 0 + 1.
int startOf(const std::vector<int>& v, size_t i) {
  return i < v.size() ? v[i] : 0;
}
int partStartOf(const hbLayout& l, size_t chapter, size_t part) {
  return chapter < l.partStart.size() ? startOf(l.partStart[chapter], part) : 0;
}

// Pads the link lists to the page count, since pages after the last entry have none yet.
// hbAssemble reads bodies[k] and links[k] with the same index and relies on this.
hbPages finish(pdfDoc& d, std::vector<std::vector<asmLink>> links, std::string_view title) {
  links.resize(d.pages.size());
  return {pdfPageBodies(d.bytes(title)), std::move(links)};
}

// The cover's info-box values stay within two lines of the value column, so that the cover
// stays one page whatever a customer's name and address hold.
std::string twoLines(const std::string& value, double width) {
  // Font size and width must be those infoBox wraps with, or a value that fits here could break
  // differently there.
  auto lines = wrap(value, 9.5, width, false);
  if (lines.size() <= 2) return value;
  std::string rest;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += lines[i];
  }
  return lines[0] + " " + pdfFit(rest, 9.5, width, false);
}

}  // namespace

// Joins an optional value to the text before it. Blank values and those starting with "[" count as
// absent: with the prefix ", " the value "Berlin" gives ", Berlin", while "[Ort]" gives nothing.
std::string prefixIf(std::string_view prefix, std::string_view s) {
  if (trimSpace(s).empty() || s.starts_with("[")) return "";
  return std::string(prefix) + std::string(s);
}

// Draws one line of a directory: title, dotted leader, page number and a link over the whole row.
// It draws at d.y without moving it, so the caller first makes room, starts a new page if needed
// and lowers d.y. The document must already have a page. `page` is the zero-based target.
void hbEntry(pdfDoc& d, std::vector<std::vector<asmLink>>& links, double x, double size, bool bold,
             const pdfColor& color, std::string_view text, int page) {
  const std::string label = std::to_string(page + 1);
  const double lw = textWidth(label, size, bold);
  // The 30 points held back leave at least 18 for the dots once the gap of 6 on either side is
  // taken off.
  const std::string fitted = pdfFit(text, size, kPdfRight - x - lw - 30, bold);
  const double y = d.y;
  d.rawText(x, y, size, bold, color, fitted);
  d.rawText(kPdfRight - lw, y, size, bold, color, label);
  const double from = x + textWidth(fitted, size, bold) + 6;
  const double to = kPdfRight - lw - 6;
  if (to > from) {
    // Raw PDF operators: grey stroke, thin line, dash pattern, the line itself. The closing "[] 0
    // d" returns to solid lines, as the dash would otherwise carry over to later strokes on the
    // page.
    fmt::format_to(std::back_inserter(d.cur()),
                   "0.70 G 0.6 w [0.5 2.5] 0 d {:.2f} {:.2f} m {:.2f} {:.2f} l S [] 0 d\n", from,
                   y + 1, to, y + 1);
  }
  // Grows the lists to the current page, giving pages without entries an empty one, so that back()
  // belongs to the page just drawn on. The link area reaches 3 points below the baseline to cover
  // descenders.
  links.resize(d.pages.size());
  links.back().push_back({x, y - 3, kPdfRight, y + size, page});
}

// Draws the cover from fixed positions at the top and flows the rest below the info box. Each text
// of varying length is limited, because the page count of the layout allows for exactly one cover
// page.
std::vector<std::string> hbCover(const hbTexts& t, int total, int chapters) {
  pdfDoc d;
  d.newPage();
  d.rect(0, 511.89, kPdfPageW, 330, pdfBlue);
  d.rect(0, 505.89, kPdfPageW, 6, kHbNavy);
  d.rawText(40, 721.89, 10.5, true, kHbPale, "IT-DOKUMENTATION UND AUDIT-HANDBUCH");
  auto lines = wrap(t.org, 30, kPdfTextW, true);
  // A long name keeps its first two lines; the third takes all that remains, cut to the width. The
  // remainder is collected before resize drops those lines.
  if (lines.size() > 3) {
    std::string rest = lines[2];
    for (size_t i = 3; i < lines.size(); ++i) rest += " " + lines[i];
    lines.resize(3);
    lines[2] = pdfFit(rest, 30, kPdfTextW, true);
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    d.rawText(40, 677.89 - 36 * double(k), 30, true, pdfWhite, lines[k]);
  }
  // With three name lines this is 677.89 - 108 = 569.89, which puts the two lines below at 567.89
  // and 547.89, still inside the blue band that ends at 511.89.
  const double y = 677.89 - 36 * double(lines.size());
  d.rawText(40, y - 2, 12.5, false, pdfWhite, "Informationssicherheit · Datenschutz · IT-Betrieb");
  d.rawText(40, y - 22, 10, false, kHbPale,
            "ISO/IEC 27001:2022 · NIS2 · BSI IT-Grundschutz · DSGVO");

  // A missing variable reads as empty, which prefixIf and orDash then turn into no text or a dash.
  auto var = [&t](std::string_view name) {
    auto it = t.vars.find(name);
    return it == t.vars.end() ? std::string() : it->second;
  };
  std::vector<std::pair<std::string, std::string>> rows{
      {"Kunde", t.org + prefixIf(", ", var("KundeAdresse"))},
      {"IT-Dienstleister", t.company + prefixIf(", ", var("DienstleisterAdresse"))},
      {"Stand", t.stand + " · letzter Abgleich mit Microsoft 365: " + t.sync},
      {"Erstellt von", t.by},
      {"Umfang", fmt::format("{} Seiten in {} Kapiteln, mit Inhaltsverzeichnis und Lesezeichen",
                             total, chapters)}};
  // The value column as infoBox measures it.
  double keyW = 0;
  for (const auto& [key, value] : rows) keyW = std::max(keyW, textWidth(key, 9.5, true));
  // A widest key of 80 points leaves 489.28 - 92 = 397.28 for the values; from 153 points on the
  // key column stays at 165. This must stay in step with infoBox.
  const double valueW = 489.28 - std::min(keyW + 12, 165.0);
  for (auto& [key, value] : rows) value = twoLines(value, valueW);
  d.y = 479.89;
  d.infoBox(rows, 9.5);

  const double top = d.y - 6;
  std::string mfa = var("MfaQuote");
  // The suffix is 18 bytes long, all ASCII: "45 von 50 aktiven Benutzern" becomes "45 von 50",
  // short enough for the large type of a tile.
  if (mfa.ends_with(" aktiven Benutzern")) mfa.resize(mfa.size() - 18);
  auto orDash = [](std::string s) { return s.empty() ? std::string("–") : s; };
  const std::pair<std::string, std::string> tiles[] = {
      {orDash(var("Sicherheitswert")), "Sicherheitswert"},
      {orDash(mfa), "Mehrfaktor-Anmeldung"},
      {orDash(var("AnzahlGeraete")), "verwaltete Arbeitsplätze"},
      {fmt::format("{} von {}", t.docsOK, t.docsAll), "Dokumente freigegeben"}};
  for (int k = 0; k < 4; ++k) {
    // Tiles are 121.32 wide with a gap of 10, so the fourth starts at 433.96 and ends at 555.28.
    // Their texts get 101.32, the width less 10 on each side.
    const double x = 40 + 131.32 * k;
    d.rect(x, top - 62, 121.32, 62, pdfBlueLight);
    d.rect(x, top - 62, 121.32, 3, pdfBlue);
    d.rawText(x + 10, top - 30, 17, true, pdfBlue, pdfFit(tiles[k].first, 17, 101.32, true));
    d.rawText(x + 10, top - 48, 8, false, pdfGray, pdfFit(tiles[k].second, 8, 101.32, false));
  }
  d.y = top - 80;
  d.box("Vertraulich",
        "Dieses Handbuch enthält vertrauliche Informationen über die IT-Sicherheit von " + t.org +
            ". Es ist nur für die Geschäftsführung, benannte Beauftragte und Auditoren bestimmt. "
            "Technische Daten (Benutzer, Geräte, Einstellungen) werden automatisch aus Microsoft "
            "365 und Intune erhoben und geben den Stand zum Zeitpunkt der Erstellung wieder. "
            "Dokumente mit dem Vermerk ENTWURF sind vom IT-Dienstleister vorbereitet und noch "
            "nicht von der Geschäftsführung freigegeben.",
        9, pdfAmberLight, pdfAmberBar, kHbText);
  d.rawText(40, 40, 8, false, pdfGray, "Erstellt mit Pelkar am " + t.now);
  return pdfPageBodies(d.bytes("Deckblatt"));
}

// Renders the contents pages with whatever numbers `layout` holds; in the first run of hbLayOut
// these are placeholders and only the number of pages counts.
hbPages hbTOC(const std::vector<hbChapter>& chapters, const hbLayout& layout) {
  pdfDoc d;
  std::vector<std::vector<asmLink>> links;
  d.newPage();
  d.y = kPdfTop - 6 - 23;
  d.rawText(40, d.y, 19, true, pdfBlue, "Inhaltsverzeichnis");
  d.y -= 10;
  d.box("So ist dieses Handbuch aufgebaut",
        fmt::format(
            "Kapitel 1 gibt den Überblick über den Audit-Status, Kapitel 2 bewertet die "
            "technische Sicherheit. Kapitel 3 bis 5 enthalten die vollständige IT-Dokumentation "
            "(wer hat worauf Zugriff, welche Geräte, Software und Netzwerkkomponenten gibt es, "
            "wie wird die IT betrieben). Kapitel 6 enthält die verbindlichen Zusagen des "
            "IT-Dienstleisters, Kapitel 7 alle organisatorischen Dokumente. Einträge im "
            "Verzeichnis und die Lesezeichen des PDF-Programms sind anklickbar. Gesamtumfang: "
            "{} Seiten.",
            layout.total),
        9, pdfBlueLight, pdfBlue, kHbText);
  for (size_t i = 0; i < chapters.size(); ++i) {
    // A chapter line uses 24 points and its first part asks for 16, together 40, so the 48
    // demanded here keep a chapter title from standing alone at the foot of a page.
    if (d.y - 48 < kPdfBottom) d.newPage();
    d.y -= 20;
    hbEntry(d, links, 40, 11, true, pdfBlue, fmt::format("{}   {}", i + 1, chapters[i].Title),
            startOf(layout.chapterStart, i));
    d.y -= 4;
    for (size_t j = 0; j < chapters[i].Parts.size(); ++j) {
      if (d.y - 16 < kPdfBottom) d.newPage();
      d.y -= 13.5;
      hbEntry(d, links, 59, 9, false, pdfBlack, chapters[i].Parts[j].Title,
              partStartOf(layout, i, j));
    }
  }
  return finish(d, std::move(links), "Inhaltsverzeichnis");
}

// Renders a chapter's opening page with its title, intro and list of parts. `index` is zero-based
// and also selects the chapter's row in the layout.
hbPages hbDivider(size_t index, const hbChapter& chapter, const hbLayout& layout) {
  pdfDoc d;
  std::vector<std::vector<asmLink>> links;
  d.newPage();
  d.rect(0, 591.89, kPdfPageW, 245, pdfBlueLight);
  d.rect(40, 591.89, 60, 4, pdfBlue);
  d.rawText(40, 721.89, 12, true, pdfBlue, fmt::format("KAPITEL {}", index + 1));
  const auto lines = wrap(chapter.Title, 24, kPdfTextW, true);
  for (size_t k = 0; k < lines.size(); ++k) {
    d.rawText(40, 689.89 - 29 * double(k), 24, true, kHbNavy, lines[k]);
  }
  // Set from the band, not from the title, so the intro starts at the same height however many
  // lines the title takes.
  d.y = 563.89;
  d.para(chapter.Intro, 10.5, false, kHbText);
  d.y -= 10;
  d.heading("Inhalt dieses Kapitels", 12);
  for (size_t j = 0; j < chapter.Parts.size(); ++j) {
    // A long list of parts runs on to further pages, which is why hbLayOut counts a divider's
    // bodies instead of assuming one.
    if (d.y - 16 < kPdfBottom) d.newPage();
    d.y -= 13.5;
    hbEntry(d, links, 40, 9, false, pdfBlack, chapter.Parts[j].Title,
            partStartOf(layout, index, j));
  }
  return finish(d, std::move(links), chapter.Title);
}

// Solves a circle: the contents pages print page numbers that depend on how many pages the
// contents take. The first run renders with placeholders to learn the page counts, the second
// prints the numbers found. They are right as long as both runs break into the same number of
// pages; `first` hands out the first result so that a caller can compare it with the final layout.
hbRendered hbLayOut(const std::vector<hbChapter>& chapters, hbLayout* first) {
  hbRendered r;
  for (int run = 0; run < 2; ++run) {
    r.toc = hbTOC(chapters, r.layout);
    // `r` lives through both runs, so the first run's dividers have to go.
    r.dividers.clear();
    for (size_t i = 0; i < chapters.size(); ++i) {
      r.dividers.push_back(hbDivider(i, chapters[i], r.layout));
    }
    hbLayout next;
    // Example: two contents pages, a one-page divider and parts of 3 and 4 pages. The chapter
    // starts at 3, its parts at 4 and 7, the next chapter at 11; printed, the parts read 5 and 8.
    int p = static_cast<int>(r.toc.bodies.size()) + 1;  // the cover is one page
    for (size_t i = 0; i < chapters.size(); ++i) {
      next.chapterStart.push_back(p);
      p += static_cast<int>(r.dividers[i].bodies.size());
      next.partStart.emplace_back();
      for (const hbPart& part : chapters[i].Parts) {
        // Recorded before the part's pages are added; a part without pages shares its start with
        // whatever comes next.
        next.partStart.back().push_back(p);
        p += static_cast<int>(part.Bodies.size());
      }
    }
    next.total = p;
    // Copied before the move below empties `next`.
    if (run == 0 && first) *first = next;
    r.layout = std::move(next);
  }
  return r;
}

// Lays out the chapters, then appends the pages in the counted order and builds the bookmark tree
// from the same layout.
std::string hbAssemble(const hbTexts& t, const std::vector<hbChapter>& chapters) {
  const hbRendered r = hbLayOut(chapters);
  const std::string title = "IT-Dokumentation und Audit-Handbuch – " + t.org;
  std::vector<asmPage> pages;
  pages.reserve(static_cast<size_t>(r.layout.total));
  // hbCover keeps to one page; the layout counts it as one.
  auto cover = hbCover(t, r.layout.total, static_cast<int>(chapters.size()));
  // A page is appended even if the cover came back empty, since leaving it out would shift all
  // later pages by one.
  pages.push_back({cover.empty() ? std::string() : std::move(cover.front()), "", "", {}});
  for (size_t k = 0; k < r.toc.bodies.size(); ++k) {
    pages.push_back({r.toc.bodies[k], title, t.org + " · Inhaltsverzeichnis", r.toc.links[k]});
  }
  // Zero-based: the contents follow directly on the cover.
  std::vector<asmOutline> outline{{"Inhaltsverzeichnis", 1, {}}};
  for (size_t i = 0; i < chapters.size(); ++i) {
    const hbChapter& c = chapters[i];
    const std::string label = fmt::format("Kapitel {} · {}", i + 1, c.Title);
    const hbPages& div = r.dividers[i];
    for (size_t k = 0; k < div.bodies.size(); ++k) {
      pages.push_back({div.bodies[k], title, t.org + " · " + label, div.links[k]});
    }
    asmOutline chapter{fmt::format("{} {}", i + 1, c.Title), r.layout.chapterStart[i], {}};
    for (size_t j = 0; j < c.Parts.size(); ++j) {
      const hbPart& part = c.Parts[j];
      for (const std::string& body : part.Bodies) {
        // Part pages come ready made and carry no links of their own.
        pages.push_back({body, label, t.org + " · " + part.Title, {}});
      }
      chapter.Kids.push_back({part.Title, r.layout.partStart[i][j], {}});
    }
    outline.push_back(std::move(chapter));
  }
  return pdfAssemble(title, pages, outline);
}

// Makes the whole document for one customer. On failure `error` is set and `bytes` stays empty, so
// callers check `error` first.
OrgHandbook orgHandbook(App& app, std::string_view orgID, std::string_view by) {
  OrgHandbook out;
  hbTexts t;
  bool found = false;
  // All values of the cover and the headers are copied out in a single read and so belong to one
  // state of the store. Rendering starts after it has ended.
  app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(orgID);
    // An unknown id, an object of another class and a customer without a name all end in the same
    // error.
    if (!o || o->Class != "Organisation" || o->S("displayName").empty()) return;
    found = true;
    t.org = o->S("displayName");
    t.company = companyName(tx);
    t.by = by;
    t.sync = lastSync(*o);
    t.vars = templateVars(tx, orgID);
    for (const AuditDoc& d : auditDocs()) {
      // Documents with an `Auto` value are left out of both counts: of 12 documents with 4 such, 6
      // released ones show as "6 von 8".
      if (!d.Auto.empty()) continue;
      ++t.docsAll;
      const auto st = auditDocStatus(tx, orgID, d);
      if (st.value("status", "") == "ok") ++t.docsOK;
    }
    // Taken once, so that the date and the minute printed on the cover cannot fall on different
    // days.
    const Time now = tx.now();
    t.stand = localDateDE(now);
    t.now = localMinuteDE(now);
  });
  if (!found) {
    out.error = kNoCustomer;
    return out;
  }
  const auto chapters = hbChapters(app, orgID, t);
  out.bytes = hbAssemble(t, chapters);
  out.name = "IT-Dokumentation-" + safeFile(t.org);
  return out;
}

namespace {

void sendHandbook(App& app, ResponseWriter& w, std::string_view orgID, std::string_view by) {
  OrgHandbook hb = orgHandbook(app, orgID, by);
  if (!hb.error.empty()) {
    jsonErr(w, 400, hb.error);
    return;
  }
  sendPDF(w, hb.name, std::move(hb.bytes));
}

}  // namespace

// The id comes from the URL, so the right to see this customer is checked before anything is read;
// an id outside it gets 403 whether or not the customer exists.
void hOrgHandbookConsole(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  if (!p.SeesOrg(id)) {
    jsonErr(w, 403, kForbidden);
    return;
  }
  sendHandbook(app, w, id, p.Name);
}

// Takes no id from the request, hence the unnamed parameter: the customer is the one in the
// caller's permission.
void hOrgHandbook(App& app, ResponseWriter& w, Request&, const Perm& p) {
  sendHandbook(app, w, p.OwnOrg, p.Name);
}

void handbookRoutes(Routes& r) {
  App& app = r.app();
  // Adapts a handler to the signature the routes expect. `h` is copied, but `app` is held by
  // reference and must outlive the registered routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.console("GET /api/orghandbook/{id}",
            auditedExport(app, "Gesamtdokumentation (PDF)", bind(hOrgHandbookConsole)));
  r.orgPortal("GET /api/portal/org/handbook.pdf", bind(hOrgHandbook),
              "Kundenportal: Gesamtdokumentation");
}

}  // namespace pelkar
