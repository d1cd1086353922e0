/*
 * Checks the base of the PDF writer: character widths, text encoding and line wrapping first, then
 * the file that pdfDoc::bytes() builds. Drawing calls append operators to the page buffers, and
 * bytes() combines those with a marker, a frame, the object list and the cross-reference table
 * without changing the buffers. pdfContents() takes the page streams out of the finished file
 * again, and drawingOf() returns the part before the marker. Offsets, numbers and operators are
 * compared byte for byte, because readers find objects by position.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "count.h"
#include "render/pdf.h"
#include "render/render_support.h"

namespace pelkar {
namespace {

using testing::drawingOf;
using testing::pdfContents;

using testing::count;

// Every cross-reference entry must point at the first byte of its object.
void expectXrefPointsAtObjects(const std::string& pdf) {
  // Searched from the back, since the valid table position stands at the end of the file. The two
  // assertions leave this helper when the structure is missing, before any offset is computed from
  // npos.
  size_t sx = pdf.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  size_t xref = std::stoul(pdf.substr(sx + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  size_t line = pdf.find('\n', xref + 5);
  // "xref\n0 " is 7 characters long; the number after it counts the free entry of object 0 as
  // well.
  size_t objects = std::stoul(pdf.substr(xref + 7, line - xref - 7));
  size_t entry = line + 1 + 20;  // after the free entry of object 0
  for (size_t n = 1; n < objects; ++n, entry += 20) {
    size_t off = std::stoul(pdf.substr(entry, 10));
    // An entry is 10 digits of offset followed by these 10 bytes. The fixed size of 20 is what
    // lets a reader jump to entry n, so even the blank before the line feed matters.
    EXPECT_EQ(pdf.compare(entry + 10, 10, " 00000 n \n"), 0) << n;
    EXPECT_EQ(pdf.substr(off, fmt::format("{} 0 obj\n", n).size()), fmt::format("{} 0 obj\n", n));
  }
  // After the last entry the position must be at the trailer, which proves that the stated count
  // matches the entries written.
  EXPECT_EQ(pdf.substr(entry, 8), "trailer\n");
  EXPECT_TRUE(pdf.ends_with(fmt::format("startxref\n{}\n%%EOF\n", xref)));
}

TEST(PdfText, WidthTable) {
  struct Case {
    char32_t c;
    bool bold;
    // In thousandths of the font size: 556 at 10 points is 5.56 points.
    int width;
  } cases[] = {
      {'i', false, 278}, {'`', true, 278},  {'r', false, 333}, {' ', true, 333},
      {'M', false, 833}, {U'Ä', true, 722}, {'w', false, 722}, {'B', true, 667},
      {'a', true, 590},  {U'€', true, 590}, {'7', true, 556},  {'a', false, 556},
  };
  for (const auto& c : cases) EXPECT_EQ(helvW(c.c, c.bold), c.width) << uint32_t(c.c);
  // An invalid byte counts as one replacement character.
  EXPECT_DOUBLE_EQ(textWidth("a\xFF", 10, false), 11.12);
}

TEST(PdfText, EncodingForWinAnsi) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ß", "\xDF"},
      {"€", "\x80"},
      {"–", "\x96"},
      {"→", ">"},
      {"✓", "v"},
      {"Ä", "\xC4"},
      {"中", "?"},
      {"\xFF", "?"},
      {"(a)\\", "\\(a\\)\\\\"},
      {"a\tb\nc\rd", "a b c d"},
      {"„x“", "\x84x\x93"},
  };
  // Characters without a code become a similar one, such as > for an arrow, or a question mark.
  // Brackets and backslashes get a backslash because they delimit PDF strings, and tabs and line
  // breaks become blanks.
  for (const auto& c : cases) EXPECT_EQ(pdfEnc(c.in), c.out) << c.in;
}

TEST(PdfText, WrapKeepsLineBreaksAndCutsOnlyLongWords) {
  using Lines = std::vector<std::string>;
  // Empty text still gives one empty line, so callers can count on at least one.
  EXPECT_EQ(wrap("", 10, 100, false), Lines{""});
  EXPECT_EQ(wrap("eins\n\nzwei", 10, 100, false), (Lines{"eins", "", "zwei"}));
  // Runs of blanks shrink to one, and the no-break space is treated like any other blank.
  EXPECT_EQ(wrap("  eins \t zwei\u00A0drei  ", 10, 500, false), Lines{"eins zwei drei"});
  // A tie fits.
  EXPECT_EQ(wrap("aa aa", 10, textWidth("aa aa", 10, false), false), Lines{"aa aa"});
  EXPECT_EQ(wrap("aa aa", 10, textWidth("aa aa", 10, false) - 0.01, false), (Lines{"aa", "aa"}));
  // A 300-point word in a 100-point line: pieces of at most 100 points, nothing lost.
  std::string word(36, 'm');
  // Twelve letters fit in 100 points, so 36 make three pieces. The long word does not share the
  // line with "x", which gives four lines.
  auto lines = wrap("x " + word, 10, 100, false);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "x");
  std::string joined;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(textWidth(lines[i], 10, false), 100);
    joined += lines[i];
  }
  EXPECT_EQ(joined, word);
  // The rest of a cut word continues the line; one character is never cut.
  EXPECT_EQ(wrap(std::string(13, 'm') + " a", 10, 100, false), (Lines{"mmmmmmmmmmmm", "m a"}));
  // Cutting below one character would make no progress, so a letter wider than the line is let
  // through.
  EXPECT_EQ(wrap("W", 10, 5, false), Lines{"W"});
  // Multi-byte characters are cut whole.
  EXPECT_EQ(wrap("ÄÄÄ", 10, 15, false), (Lines{"ÄÄ", "Ä"}));
}

TEST(PdfDoc, FileWithoutPages) {
  pdfDoc d{"Fuß"};
  std::string pdf = d.bytes("Leer");
  // 15 bytes: the version line and a comment with four bytes above 127, which tells other programs
  // that the file is binary.
  EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  EXPECT_NE(pdf.find("2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"), std::string::npos);
  EXPECT_NE(pdf.find("5 0 obj\n<< /Title (Leer) /Producer (Pelkar 2.3.0) >>\nendobj\n"),
            std::string::npos);
  // Five fixed objects and the free entry 0 make six, even without a page.
  EXPECT_NE(pdf.find("xref\n0 6\n0000000000 65535 f \n"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\n<< /Size 6 /Root 1 0 R /Info 5 0 R >>\n"), std::string::npos);
  EXPECT_TRUE(pdfContents(pdf).empty());
  expectXrefPointsAtObjects(pdf);
  // Viewers read the title in PDFDocEncoding: Latin-1 stays as it is, anything else goes
  // into UTF-16BE.
  EXPECT_NE(d.bytes("Größe").find("/Title (Gr\xF6\xDF"
                                  "e) "),
            std::string::npos);
  std::string utf16 = "/Title (\xFE\xFF";
  // The lengths are given because each string may start with a zero byte, where a plain literal
  // would end. Escapes apply to single bytes after the conversion, so a bracket becomes zero,
  // backslash, bracket.
  for (std::string unit : {std::string("\0a", 2), std::string("\0 ", 2), std::string("\x20\x13"),
                           std::string("\0 ", 2), std::string("\0\\(", 3),
                           std::string("\0\\057", 5), std::string("\0\\)", 3)}) {
    utf16 += unit;
  }
  EXPECT_NE(d.bytes("a – (/)").find(utf16 + ") /Producer"), std::string::npos);
  // Only page contents may hold "/Length ", whatever the title says.
  std::string tricky = d.bytes("Feld /Length 9");
  EXPECT_EQ(count(tricky, "/Length "), 0u);
  EXPECT_NE(tricky.find("/Title (Feld \\057Length 9)"), std::string::npos);
}

TEST(PdfDoc, PagesContentsAndFrame) {
  pdfDoc d{"Prüfung – Fußzeile"};
  d.newPage();
  d.rawText(40, 700, 10, false, pdfBlack, "erste Seite");
  d.newPage();
  d.cur() += "% ohne Zeilenende";
  std::string pdf = d.bytes("Zwei (Seiten)");
  // Building the file twice must give the same bytes, so bytes() may not leave anything behind in
  // the document.
  EXPECT_EQ(pdf, d.bytes("Zwei (Seiten)"));
  EXPECT_NE(pdf.find("/Kids [6 0 R 8 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(pdf.find("/Title (Zwei \\(Seiten\\))"), std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] "
                     "/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents 7 0 R >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("/Contents 9 0 R"), std::string::npos);
  EXPECT_NE(pdf.find("<< /Size 10 /Root 1 0 R /Info 5 0 R >>"), std::string::npos);
  EXPECT_EQ(count(pdf, "/Length "), 2u);
  expectXrefPointsAtObjects(pdf);

  auto contents = pdfContents(pdf);
  ASSERT_EQ(contents.size(), 2u);
  // The page's own drawing lies before the marker, a missing line feed added.
  EXPECT_EQ(drawingOf(contents[0]), d.pages[0]);
  EXPECT_EQ(drawingOf(contents[1]), d.pages[1] + "\n");
  for (const auto& c : contents) {
    EXPECT_EQ(count(c, "%FRAME\n"), 1u);
    EXPECT_TRUE(c.ends_with("\n"));
    // Content and "endstream" touch, so the frame has to end with its own line feed.
    EXPECT_NE(pdf.find(c + "endstream\nendobj\n"), std::string::npos);
    EXPECT_NE(c.find("%FRAME\n0.180 0.430 0.710 rg 0 836.89 595.28 5 re f\n"), std::string::npos);
  }
  // The head line is left out on the first page and drawn from the second one on. The literal is
  // split after FC because "f" is a hex digit.
  const std::string head =
      "BT 0.50 0.53 0.58 rg /F1 7.5 Tf 40.00 814.89 Td (Pr\xFC"
      "fung \x96 Fu\xDFzeile) Tj ET\n"
      "0.86 G 0.5 w 40.00 809.89 m 555.28 809.89 l S\n";
  EXPECT_EQ(contents[0].find(head), std::string::npos);
  EXPECT_NE(contents[1].find(head), std::string::npos);
  EXPECT_NE(contents[1].find("0.84 G 0.5 w 40.00 38 m 555.28 38 l S\n"
                             "BT 0.45 0.45 0.45 rg /F1 7.5 Tf 40.00 26 Td (Pr\xFC"
                             "fung \x96 "
                             "Fu\xDFzeile) Tj ET\n"),
            std::string::npos);
  // The page buffers never hold the frame.
  EXPECT_EQ(d.pages[1], "% ohne Zeilenende");
}

TEST(PdfDoc, FootLabelAndShortenedFooter) {
  // 100 wide letters are far too long for the foot, which shares its line with the page label.
  pdfDoc d{std::string(100, 'W')};
  for (int i = 0; i < 12; ++i) d.newPage();
  auto contents = pdfContents(d.bytes("x"));
  ASSERT_EQ(contents.size(), 12u);
  // Right-aligned at 555.28: the bold label is 51.71 points wide at 7.5 points.
  EXPECT_NE(
      contents[2].find("BT 0.30 0.34 0.40 rg /F2 7.5 Tf 503.57 26 Td (Seite 3 von 12) Tj ET\n"),
      std::string::npos);
  // Shortened three characters a step until it fits beside the label; the head keeps it whole.
  EXPECT_NE(contents[2].find("26 Td (" + std::string(69, 'W') + "\x85) Tj"), std::string::npos);
  EXPECT_NE(contents[2].find("814.89 Td (" + std::string(100, 'W') + ") Tj"), std::string::npos);

  pdfDoc shortFoot{"Kurz"};
  shortFoot.newPage();
  EXPECT_NE(pdfContents(shortFoot.bytes("x"))[0].find("26 Td (Kurz) Tj"), std::string::npos);
}

TEST(PdfDoc, CheckBoxesInText) {
  pdfDoc d;
  d.newPage();
  d.text(100, 700, 10, false, pdfBlack, "[x] Wort");
  // The box starts 0.8 right of the text position and 0.6 below the baseline; the text goes on at
  // 109.99, with the blank after the bracket kept.
  EXPECT_EQ(d.cur(),
            "0.42 0.47 0.55 RG 0.7 w 100.80 699.40 7.80 7.80 re S\n"
            "0.180 0.430 0.710 RG 1.2 w 102.20 703.51 m 104.08 700.90 l 108.21 707.02 l S\n"
            "BT 0.130 0.130 0.130 rg /F1 10.0 Tf 109.99 700.00 Td ( Wort) Tj ET\n");
  // The next comparison covers the whole buffer, so the earlier drawing has to go.
  d.cur().clear();
  d.text(50, 600, 10, true, pdfBlue, "vor [ ]");
  // "vor " is 18.46 points wide in bold, so the box starts at 50 + 18.46 + 0.8 = 69.26. No empty
  // text command follows a box at the end.
  EXPECT_EQ(d.cur(),
            "BT 0.180 0.430 0.710 rg /F2 10.0 Tf 50.00 600.00 Td (vor ) Tj ET\n"
            "0.42 0.47 0.55 RG 0.7 w 69.26 599.40 7.80 7.80 re S\n");
  d.cur().clear();
  d.text(50, 600, 10, false, pdfBlack, "");
  EXPECT_EQ(d.cur(), "");
}

TEST(PdfDoc, WatermarkComesFirstOnEveryLaterPage) {
  const std::string mark =
      "q 0.819 0.574 -0.574 0.819 117.61 259.60 cm BT 0.925 0.93 0.945 rg /F2 96 Tf 0 0 Td "
      "(ENTWURF) Tj ET Q\n";
  pdfDoc d;
  d.newPage();
  d.rawText(40, 700, 10, false, pdfBlack, "vorher");
  d.setWatermark("ENTWURF");
  // On a page already begun the mark can just be appended, so it paints over what is there.
  EXPECT_TRUE(d.pages[0].ends_with(mark));
  d.header = [](pdfDoc& doc) { doc.cur() += "%KOPF\n"; };
  d.newPage();
  d.newPage();
  // The mark comes even before the header callback's output, so everything else on a new page lies
  // on top of it. It does not use up space either: y is still at the top.
  for (size_t i = 1; i < d.pages.size(); ++i) EXPECT_EQ(d.pages[i], mark + "%KOPF\n");
  EXPECT_DOUBLE_EQ(d.y, kPdfTop);
}

TEST(PdfDoc, DrawingWithoutPageStartsOne) {
  pdfDoc d;
  // There is no newPage() before this call; without a page of its own making, para() would have no
  // buffer to append to.
  d.para("Text", 10, false, pdfBlack);
  EXPECT_EQ(d.pages.size(), 1u);
}

}  // namespace
}  // namespace pelkar
