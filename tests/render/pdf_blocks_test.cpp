/*
 * Checks the larger building blocks of pdfDoc: tables, info boxes, signature lines, bullet lists
 * and coloured boxes. Each test draws into a fresh document and compares the raw page buffers in
 * d.pages, so no frame or file structure is involved. Drawing moves d.y down from the top at
 * 791.89, and a block that does not fit opens a new page, which runs the d.header callback. Exact
 * coordinates are part of the expectations, so a changed line height or padding breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "count.h"
#include "render/pdf.h"

namespace pelkar {
namespace {

using testing::count;

// Adds no separator, so callers put a blank or line feed into s and handle the last one
// themselves.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Ends before the y value, so one prefix serves header rows at different heights.
const std::string kHeaderFill = "0.180 0.430 0.710 rg 40.00 ";
const std::string kZebra = "0.968 0.975 0.988 rg";

TEST(PdfTable, HeaderRepeatsOnEveryPageAndZebraCountsTheWholeTable) {
  pdfDoc d;
  d.newPage();
  // Set after the first page was opened, so the marker could first appear on page 2, where the
  // table's own header has to take its place.
  d.header = [](pdfDoc& doc) { doc.cur() += "%KOPF\n"; };
  std::vector<std::vector<pdfCell>> rows;
  for (int i = 0; i < 80; ++i) rows.push_back({{fmt::format("Zeile {}", i)}, {"x"}});
  d.table({{"Nr", 1}, {"Text", 3}}, rows, 8.5);
  ASSERT_EQ(d.pages.size(), 2u);

  // The header row stands 4 points below the usual top, in place of the earlier callback.
  const std::string& page2 = d.pages[1];
  // The row is 17.22 high: one line of 1.32 × 8.5 = 11.22 plus 6 points of padding.
  EXPECT_TRUE(page2.starts_with(kHeaderFill +
                                "770.67 515.28 17.22 re f\n"
                                "BT 1.000 1.000 1.000 rg /F2 8.5 Tf 44.00 775.67 Td (Nr) Tj ET\n"))
      << page2.substr(0, 200);
  EXPECT_EQ(page2.find("%KOPF"), std::string::npos);

  // 13 is the length of "(Text) Tj ET\n", and 7 below that of "(Zeile ". The stripe is painted
  // before its row's text, so it must lie between these two positions.
  size_t headEnd = page2.find("(Text) Tj ET\n") + 13;
  size_t firstRow = page2.find("(Zeile ");
  int index = std::stoi(page2.substr(firstRow + 7));
  bool zebra = page2.substr(headEnd, firstRow - headEnd).find(kZebra) != std::string::npos;
  // Rows count from 0 and odd ones are striped. A count that began anew on each page would give
  // the wrong stripe whenever page 2 opens with an odd row.
  EXPECT_EQ(zebra, index % 2 == 1) << "first row on page 2: " << index;
  EXPECT_EQ(count(d.pages[0] + page2, kZebra), 40u);

  // After the table, the earlier callback is back.
  d.newPage();
  EXPECT_EQ(d.pages[2], "%KOPF\n");
}

TEST(PdfTable, StartsOnANewPageWhenTheHeadAndThreeLinesDoNotFit) {
  pdfDoc d;
  d.newPage();
  // 50 is the bottom margin, 12 the part for the head and 3 × 11.22 the three lines: 95.66 is
  // needed and 95.16 is left.
  d.y = 50 + 12 + 3 * 1.32 * 8.5 - 0.5;
  d.table({{"A", 1}}, {{{"a"}}}, 8.5);
  EXPECT_EQ(d.pages.size(), 2u);
  // The check comes before any drawing, so the first page stays empty and no head is stranded at
  // its foot.
  EXPECT_EQ(d.pages[0], "");
  EXPECT_TRUE(d.pages[1].starts_with(kHeaderFill + "774.67 515.28 17.22 re f\n"));
}

TEST(PdfTable, CellsTakeColourBoldAndColumnWidths) {
  pdfDoc d;
  d.newPage();
  // The first row has a cell more than there are columns, which is ignored; the second has one
  // less, which leaves its place blank.
  d.table({{"Schmal", 1}, {"Breit", 3}},
          {{{"schwarz"}, {"rot", pdfRed, true}, {"zu viel"}}, {{"kurz"}}}, 8.5);
  const std::string& p = d.pages[0];
  EXPECT_NE(p.find("BT 0.130 0.130 0.130 rg /F1 8.5 Tf 44.00 762.45 Td (schwarz) Tj ET"),
            std::string::npos);
  // The second column starts at 40 + 515.28 / 4.
  EXPECT_NE(p.find("BT 0.770 0.190 0.290 rg /F2 8.5 Tf 172.82 762.45 Td (rot) Tj ET"),
            std::string::npos);
  EXPECT_EQ(p.find("zu viel"), std::string::npos);
  EXPECT_NE(p.find("(kurz)"), std::string::npos);
  // Row lines in grey 0.88 under each row.
  EXPECT_EQ(count(p, "0.880 G 0.5 w 40.00"), 2u);
}

TEST(PdfInfoBox, KeyColumnIsCappedAndEmptyKeysSpanTheWidth) {
  pdfDoc d;
  d.newPage();
  std::string note = repeat("aaaaaaaaaa ", 8);  // 421 points: wider than the value column
  // The key column stops at 165 points, so the value starts at 54 + 165 = 219 however wide the key
  // is.
  d.infoBox({{std::string(30, 'W'), "Wert"}, {"", note}}, 9);
  const std::string& p = d.pages[0];
  EXPECT_NE(p.find("0.955 0.962 0.972 rg 40.00 749.33 515.28 39.56 re f\n"
                   "0.180 0.430 0.710 rg 40.00 749.33 3.20 39.56 re f\n"),
            std::string::npos);
  EXPECT_NE(p.find("BT 0.450 0.450 0.450 rg /F2 9.0 Tf 54.00 770.61 Td (WWW"), std::string::npos);
  EXPECT_NE(p.find("/F1 9.0 Tf 219.00 770.61 Td (Wert) Tj"), std::string::npos);
  // wrap() drops the blank at the end of the note, hence the size less 1. Finding the text in one
  // command proves that it was not broken at the value column's width.
  EXPECT_NE(p.find("/F1 9.0 Tf 54.00 757.83 Td (" + note.substr(0, note.size() - 1) + ") Tj"),
            std::string::npos);
  EXPECT_NEAR(d.y, 743.33, 1e-9);

  pdfDoc empty;
  empty.newPage();
  // Without rows neither the fill nor the spacing is added, so y stays where it was.
  empty.infoBox({}, 9);
  EXPECT_EQ(empty.pages[0], "");
  EXPECT_DOUBLE_EQ(empty.y, kPdfTop);
}

TEST(PdfBlocks, SignatureLinesShareTheWidth) {
  pdfDoc d;
  d.newPage();
  d.signature({"Ort, Datum", "Zeuge", "Geschäftsführung"});
  const std::string& p = d.pages[0];
  // Two gaps of 18 points leave 515.28 - 36 = 479.28, or 159.76 for each of the three lines. The
  // second one therefore starts at 199.76 + 18 = 217.76.
  for (const char* seg : {"40.00 753.89 m 199.76 753.89", "217.76 753.89 m 377.52 753.89",
                          "395.52 753.89 m 555.28 753.89"}) {
    EXPECT_NE(p.find(fmt::format("0.40 0.44 0.50 RG 0.6 w {} l S\n", seg)), std::string::npos)
        << seg;
  }
  EXPECT_NE(p.find("/F1 7.5 Tf 217.76 743.89 Td (Zeuge) Tj"), std::string::npos);
  EXPECT_NEAR(d.y, 729.89, 1e-9);
}

TEST(PdfBlocks, BulletOnlyOnTheFirstLineOfAnItem) {
  pdfDoc d;
  d.newPage();
  std::string item = repeat("Wartung ", 36);
  // 503.28 is the width from the text's start at 52 to the right margin at 555.28; it must match
  // what pdfBullets uses, or the two line counts differ.
  size_t lines = wrap(item, 9.5, 503.28, false).size();
  ASSERT_GE(lines, 3u);
  pdfBullets(d, {item}, 9.5);
  EXPECT_EQ(count(d.pages[0], "(\x95) Tj"), 1u);
  EXPECT_EQ(count(d.pages[0], "/F1 9.5 Tf 52.00"), lines);
}

TEST(PdfBlocks, BoxTallerThanAPageBecomesParagraphs) {
  auto fill = [](int lines) {
    pdfDoc d;
    d.newPage();
    // The last line goes without a line feed, since one more would add an empty line and shift the
    // limit tested below.
    d.box("Hinweis", repeat("Zeile\n", lines - 1) + "Zeile", 9, pdfBlueLight, pdfBlue, pdfBlack);
    return d;
  };
  const std::string fillCmd = "0.925 0.950 0.985 rg";
  // 15 + 55 lines + the label line stay below 711.89 points; one line more does not.
  pdfDoc fits = fill(55);
  EXPECT_NE(fits.pages[0].find(fillCmd), std::string::npos);
  EXPECT_EQ(fits.pages.size(), 1u);
  pdfDoc tall = fill(56);
  EXPECT_EQ(tall.pages[0].find(fillCmd), std::string::npos);
  // The fallback text starts at the margin of 40 instead of the box's inner edge, and the label
  // stays bold.
  EXPECT_NE(tall.pages[0].find("/F2 9.0 Tf 40.00 779.74 Td (Hinweis) Tj"), std::string::npos);
}

}  // namespace
}  // namespace pelkar
