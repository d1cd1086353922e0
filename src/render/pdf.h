#pragma once
// The server's own PDF 1.4 writer: A4 pages, the two standard fonts Helvetica (F1) and
// Helvetica-Bold (F2) in WinAnsi encoding, uncompressed content streams, and a page frame
// (top bar, running head from page 2, foot with "Seite n von m") added when the file is
// written. Every PDF the server hands out is drawn through `pdfDoc`, directly or through
// the layout blocks declared below and the Markdown renderer.
//
// A document belongs to the one task that builds it; it has no lock. The palette and the
// text tables are read-only and may be shared freely.
//
// The file layout is a contract: the audit package and the handbook cut finished files
// apart. The page contents are the only objects whose bodies hold "/Length ", in page
// order, each "<< /Length N >>\nstream\n" followed by exactly N content bytes; a page's own
// drawing is everything before the last "%FRAME\n" of its content, the frame after it.

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

// An RGB colour, components from 0 to 1.
struct pdfColor {
  double r = 0, g = 0, b = 0;
  bool operator==(const pdfColor&) const = default;
};

inline constexpr pdfColor pdfBlack{0.13, 0.13, 0.13};
inline constexpr pdfColor pdfGray{0.45, 0.45, 0.45};
inline constexpr pdfColor pdfBlue{0.18, 0.43, 0.71};
inline constexpr pdfColor pdfGreen{0.18, 0.55, 0.22};
inline constexpr pdfColor pdfRed{0.77, 0.19, 0.29};
inline constexpr pdfColor pdfAmber{0.72, 0.53, 0.04};
inline constexpr pdfColor pdfBlueLight{0.925, 0.95, 0.985};
inline constexpr pdfColor pdfAmberLight{1, 0.965, 0.875};
inline constexpr pdfColor pdfAmberBar{0.9, 0.62, 0.05};
inline constexpr pdfColor pdfRedLight{0.995, 0.925, 0.925};
inline constexpr pdfColor pdfGrayLight{0.955, 0.962, 0.972};
inline constexpr pdfColor pdfZebra{0.968, 0.975, 0.988};
inline constexpr pdfColor pdfWhite{1, 1, 1};

// Page geometry in points, origin at the bottom-left corner.
inline constexpr double kPdfPageW = 595.28;
inline constexpr double kPdfPageH = 841.89;
inline constexpr double kPdfLeft = 40;
inline constexpr double kPdfRight = 555.28;
inline constexpr double kPdfTextW = 515.28;
inline constexpr double kPdfTop = 791.89;  // y after newPage
inline constexpr double kPdfBottom = 50;   // no block ends below this

// Advance width of one character in thousandths of the font size. The one table serves
// both fonts; only the bold rule differs. All layout measures with it and nothing else.
int helvW(char32_t c, bool bold);
// Printed width of a UTF-8 text at a font size (an invalid byte counts as U+FFFD).
double textWidth(std::string_view text, double size, bool bold);

// Breaks a text into lines no wider than `width` points at the font size. Line feeds are
// kept (a piece without words gives one empty line); runs of white space collapse to one
// blank; only a single word wider than the line is cut, never a single character.
std::vector<std::string> wrap(std::string_view text, double size, double width, bool bold);

// UTF-8 text to the body of a PDF literal string in WinAnsi bytes: `cp1252` first, then
// Latin-1, everything else above 127 as "?"; tab, CR and LF as blanks; "(", ")" and the
// backslash escaped.
std::string pdfEnc(std::string_view text);

struct pdfCol {
  std::string Title;
  double Width = 1;  // relative weight; the columns share the text width by their weights
};

struct pdfCell {
  std::string Text;
  pdfColor Color;  // all zero means pdfBlack
  bool Bold = false;
};

class pdfDoc {
 public:
  pdfDoc() = default;
  explicit pdfDoc(std::string footerText) : footer(std::move(footerText)) {}

  // One content buffer per page. A deque, so a reference to the current page stays valid
  // while later pages are added.
  std::deque<std::string> pages;
  double y = 0;
  std::string footer;
  std::function<void(pdfDoc&)> header;  // runs on every new page; set by `table`
  std::string watermark;

  // The current (last) page's buffer; producers may append drawing commands of their own.
  // A document without pages gets its first one here, so stray drawing never writes
  // outside a page.
  std::string& cur();

  // Starts a page: y = 791.89, then the watermark, then the header callback.
  void newPage();
  // Starts a page when fewer than h points are left above the bottom limit.
  void ensure(double h);
  void setWatermark(std::string_view text);  // current page at once, later pages by newPage
  void drawWatermark();

  // Drawing never moves y; the caller does.
  void rawText(double x, double y, double size, bool bold, pdfColor color, std::string_view text);
  // One line without wrapping; "[ ]" and "[x]" are drawn as check boxes.
  void text(double x, double y, double size, bool bold, pdfColor color, std::string_view text);
  void rect(double x, double y, double w, double h, pdfColor color);
  void line(double x1, double y1, double x2, double y2, double gray);

  // The complete file. Leaves the document unchanged; two calls give the same bytes.
  std::string bytes(std::string_view title) const;

  // Layout blocks: each starts at y, moves y below itself and begins a new page through
  // `ensure` when it does not fit. None of them fails.
  void heading(std::string_view text, double size);
  void para(std::string_view text, double size, bool bold, pdfColor color);
  // A note box; taller than a page, it falls back to plain paragraphs.
  void box(std::string_view label, std::string_view text, double size, pdfColor fill,
           pdfColor accent, pdfColor textColor);
  // Key/value rows; an empty key spans the full width. Never split across pages.
  void infoBox(const std::vector<std::pair<std::string, std::string>>& rows, double size);
  void signature(const std::vector<std::string>& labels);
  // Rows may be shorter (blank cells) or longer (extra cells ignored) than the columns.
  // The header row repeats on every page the table runs onto; a row is never split.
  void table(const std::vector<pdfCol>& cols, const std::vector<std::vector<pdfCell>>& rows,
             double size);
};

// The frame of a page, drawn after the page's own content: the 5-point top bar always;
// the running head with its rule when `head`; the foot rule, the foot text and the bold
// label "Seite n von m" at the right edge when `foot`. The texts arrive shortened as the
// caller wants them: the writer and the assembler differ only in the head and in how the
// foot text is cut.
struct pdfFrameSpec {
  bool head = false;
  std::string_view headText;
  bool foot = false;
  std::string_view footText;
  std::string_view label;
};
void pdfFrame(std::string& out, const pdfFrameSpec& f);

// A bullet list at x 42 / 52.
void pdfBullets(pdfDoc& d, const std::vector<std::string>& items, double size);
// The title block at the top of a first page: the title in 19-point blue and an info box
// of the rows `metaRows` reads from the metadata text.
void pdfHeader(pdfDoc& d, std::string_view title, std::string_view meta);

}  // namespace pelkar
