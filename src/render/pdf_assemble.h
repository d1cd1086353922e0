#pragma once
// Joins pages that our own producers rendered into one PDF 1.4 file with bookmarks and link
// annotations, and redraws every page's frame (top bar, running head, foot rule, foot text,
// "Seite n von m") for the joined numbering. The customer IT handbook is its user: it cuts
// each producer's file with pdfPageBodies and hands all pages to pdfAssemble at once.
//
// Object numbers of a file with N pages, L links and E bookmarks: 1 catalog, 2 page tree,
// 3 and 4 the fonts, 5 the document information, 2i+6 and 2i+7 page i and its content, then
// the links page by page, then (only when E > 0) the outline root and the bookmarks depth
// first, an entry before its children. Nothing here keeps state or reads the store.

#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// A clickable rectangle (lower-left, upper-right corner) leading to page `Target`
// (0-based, clamped to the file's pages).
struct asmLink {
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  int Target = 0;
};

struct asmPage {
  std::string Body;    // content operators, drawn before the frame
  std::string Header;  // running head; empty for none
  std::string Footer;  // foot text; with Header empty too the page gets the top bar only
  std::vector<asmLink> Links;
};

// A bookmark to page `Page` (0-based, clamped). One with children starts closed.
struct asmOutline {
  std::string Title;
  int Page = 0;
  std::vector<asmOutline> Kids;
};

// The page bodies of a file of pdfDoc::bytes in page order: each content stream's data up
// to its last "%FRAME\n" (the whole data without one). A malformed length or a stream
// cut short ends the scan quietly; what was found before stays. Never reads past the end.
std::vector<std::string> pdfPageBodies(std::string_view pdf);

// A PDF hexadecimal text string in UTF-16BE with byte-order mark: "Ab" -> "<FEFF00410062>".
// Invalid UTF-8 counts as U+FFFD.
std::string pdfUTF16(std::string_view s);

// The text shortened to `width` points: while too wide and 9 characters or longer, the last
// four characters give way to "…". Shorter texts stay as they are even when too wide.
std::string pdfFit(std::string_view s, double size, double width, bool bold);

// The whole file. `pages` must not be empty.
std::string pdfAssemble(std::string_view title, const std::vector<asmPage>& pages,
                        const std::vector<asmOutline>& outline);

}  // namespace pelkar
