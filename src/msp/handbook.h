#pragma once
// The customer IT handbook: one PDF per customer with a cover, a clickable table of contents
// and eight chapters, each opened by a divider page and made of parts. A part is the pages
// of a document another producer renders (reports, evidence, policy notes, audit documents)
// or one of the handbook's own table pages; the handbook cuts them into page bodies, lays
// out the joined numbering and hands everything to the page assembler (render/pdf_assemble.h).
//
// orgHandbook builds on the calling thread and keeps nothing between calls. It reads in
// several read transactions of its own, none inside another, and calls the producers that
// open their own transactions between them; so it is called outside any transaction. The
// audit package stores its result as "00-Gesamtdokumentation.pdf".

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "compliance/template_vars.h"
#include "render/pdf.h"
#include "render/pdf_assemble.h"

namespace pelkar {

class App;
class Routes;
struct Perm;

// One part: its title (contents, divider, bookmark, footer) and its page bodies.
struct hbPart {
  std::string Title;
  std::vector<std::string> Bodies;
};

struct hbChapter {
  std::string Title;
  std::string Intro;  // shown on the divider page
  std::vector<hbPart> Parts;
};

struct OrgHandbook {
  std::string bytes;
  std::string name;   // "IT-Dokumentation-<name>", without date and extension
  std::string error;  // "Kunde nicht gefunden"; then nothing else is set
};

// The handbook of customer `orgID`, requested by `by` (shown on the cover and passed to the
// producers as author). A producer that fails or renders nothing loses only its part.
OrgHandbook orgHandbook(App& app, std::string_view orgID, std::string_view by);

// Page indices are 0-based over the whole handbook; index 0 is the cover.
struct hbLayout {
  std::vector<int> chapterStart;            // first divider page of each chapter
  std::vector<std::vector<int>> partStart;  // first page of each part, per chapter
  int total = 0;
};

// Rendered contents or divider pages, with the links of each page.
struct hbPages {
  std::vector<std::string> bodies;
  std::vector<std::vector<asmLink>> links;
};

// The texts of one handbook the cover and the frame print.
struct hbTexts {
  std::string company;
  std::string org;
  std::string by;
  std::string stand;  // local "01.03.2026"
  std::string sync;   // last Microsoft 365 sync, or "noch kein Abgleich"
  std::string now;    // local "01.03.2026 09:30", printed at the cover's foot
  TemplateVars vars;
  int docsOK = 0;
  int docsAll = 0;
};

// The cover: always one page; a name of more than three lines has its third line fitted.
std::vector<std::string> hbCover(const hbTexts& t, int total, int chapters);
// The contents pages and the divider of chapter `index`, numbered by `layout`.
hbPages hbTOC(const std::vector<hbChapter>& chapters, const hbLayout& layout);
hbPages hbDivider(size_t index, const hbChapter& chapter, const hbLayout& layout);
// One contents line at the document's y, linked to page `page` (0-based, printed + 1).
void hbEntry(pdfDoc& d, std::vector<std::vector<asmLink>>& links, double x, double size, bool bold,
             const pdfColor& color, std::string_view text, int page);
// prefix + s when s has non-blank content and is no "[…]" placeholder; else "".
std::string prefixIf(std::string_view prefix, std::string_view s);

// The layout's two runs: the second renders with the numbers of the first. `first` gets
// the first run's values, for the check that both agree.
struct hbRendered {
  hbLayout layout;
  hbPages toc;
  std::vector<hbPages> dividers;
};
hbRendered hbLayOut(const std::vector<hbChapter>& chapters, hbLayout* first = nullptr);

// The whole file from finished chapters: cover, contents, dividers and parts with their
// heads, footers and links, and the bookmarks.
std::string hbAssemble(const hbTexts& t, const std::vector<hbChapter>& chapters);

// GET /api/orghandbook/{id} (console) and GET /api/portal/org/handbook.pdf.
void hOrgHandbookConsole(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgHandbook(App& app, ResponseWriter& w, Request& r, const Perm& p);
void handbookRoutes(Routes& r);

}  // namespace pelkar
