// The page assembler: object numbering and outline links, the redrawn frame, the two text
// functions, cutting our own files into page bodies, and outside readers over the result.

#include "render/pdf_assemble.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/pdf.h"
#include "render/render_support.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::runTool;
using testing::shq;

// The content of object n, between "n 0 obj\n" and "\nendobj\n"; "" when it is missing.
std::string object(const std::string& pdf, size_t n) {
  // The leading line feed keeps a search for object 1 from matching the end of "11 0 obj".
  const std::string head = fmt::format("\n{} 0 obj\n", n);
  size_t at = pdf.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return pdf.substr(at, pdf.find("\nendobj\n", at) - at);
}

// The data of the content stream of page i.
std::string contentOf(const std::string& pdf, size_t i) {
  // Objects 1 to 5 are fixed: catalog, page tree, two fonts and document information. Each page
  // then takes two numbers, the page at 6 + 2i and its content at 7 + 2i.
  std::string o = object(pdf, 7 + 2 * i);
  size_t at = o.find("stream\n");
  // "stream\n" is 7 characters long. The end is searched from the back, so the word inside a
  // page's text would not cut the data short.
  return at == std::string::npos ? "" : o.substr(at + 7, o.rfind("endstream") - at - 7);
}

// Nested on purpose: A points at the first page and holds B and C, D follows A on the top level.
// This gives the object numbering a branch to walk into and come back from.
std::vector<asmOutline> exampleOutline() {
  return {{"A", 0, {{"B", 1, {}}, {"C", 1, {}}}}, {"D", 1, {}}};
}

// Two pages, a link from the first to the second, and the outline above, which makes 15 objects: 5
// fixed, 4 for pages, 1 link, 1 outline root and 4 entries. The second body lacks its final line
// feed.
std::string examplePDF() {
  std::vector<asmPage> pages(2);
  pages[0].Body = "BT /F1 12 Tf 40 700 Td (eins) Tj ET\n";
  pages[0].Header = "Kopf";
  pages[0].Footer = "Fuß";
  pages[0].Links = {{40, 690, 555.28, 712, 1}};
  pages[1].Body = "BT /F1 12 Tf 40 700 Td (zwei) Tj ET";
  pages[1].Footer = "Fuß";
  return pdfAssemble("Handbuch – Test", pages, exampleOutline());
}

// Gives each test its own temporary directory, because the outside reader works on files rather
// than on strings.
class AssembledFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.path() + "/" + name;
    testing::writeBytes(path, bytes);
    return path;
  }
  // The output is searched as well as the status, so that a file which is merely tolerated with a
  // warning fails too.
  void expectQpdfAccepts(const std::string& path) {
    auto r = runTool("qpdf --check " + shq(path));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  }
  testing::TempDir tmp_;
};

TEST(PdfAssemble, NumbersObjectsAndLinksTheOutline) {
  const std::string pdf = examplePDF();
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  // The number of the outline root follows from the counts before it: 5 fixed objects, 4 for two
  // pages and 1 link put it at 11.
  EXPECT_EQ(object(pdf, 1),
            "<< /Type /Catalog /Pages 2 0 R /Outlines 11 0 R /PageMode "
            "/UseOutlines >>");
  EXPECT_EQ(object(pdf, 2), "<< /Type /Pages /Kids [6 0 R 8 0 R] /Count 2 >>");
  EXPECT_EQ(object(pdf, 5),
            "<< /Title " + pdfUTF16("Handbuch – Test") + " /Producer (Pelkar 2.3.0) >>");
  // Only the page with a link carries /Annots; the other one ends right after its content
  // reference.
  EXPECT_NE(object(pdf, 6).find("/Contents 7 0 R /Annots [10 0 R] >>"), std::string::npos);
  EXPECT_TRUE(object(pdf, 8).ends_with("/Contents 9 0 R >>"));
  EXPECT_EQ(object(pdf, 10),
            "<< /Type /Annot /Subtype /Link /Rect [40.00 690.00 555.28 712.00] /Border [0 0 0] "
            "/Dest [8 0 R /XYZ null null null] >>");
  // /Count 2 on the root covers the visible entries A and D. A itself has /Count -2, where the
  // minus sign means that its two children start folded away.
  EXPECT_EQ(object(pdf, 11), "<< /Type /Outlines /First 12 0 R /Last 15 0 R /Count 2 >>");
  // Entries are numbered parent first, then children, then the next sibling: A 12, B 13, C 14, D
  // 15. So /Next of A skips to 15, and first and last siblings leave out /Prev or /Next.
  struct Case {
    size_t num;
    std::string want;
  } cases[] = {
      {12,
       "<< /Title <FEFF0041> /Parent 11 0 R /Dest [6 0 R /XYZ null null null] /Next 15 0 R "
       "/First 13 0 R /Last 14 0 R /Count -2 >>"},
      {13, "<< /Title <FEFF0042> /Parent 12 0 R /Dest [8 0 R /XYZ null null null] /Next 14 0 R >>"},
      {14, "<< /Title <FEFF0043> /Parent 12 0 R /Dest [8 0 R /XYZ null null null] /Prev 13 0 R >>"},
      {15, "<< /Title <FEFF0044> /Parent 11 0 R /Dest [8 0 R /XYZ null null null] /Prev 12 0 R >>"},
  };
  for (const auto& c : cases) EXPECT_EQ(object(pdf, c.num), c.want) << c.num;
  // /Size is one more than the highest number, since object 0 counts too.
  EXPECT_EQ(object(pdf, 16), "");
  EXPECT_NE(pdf.find("trailer\n<< /Size 16 /Root 1 0 R /Info 5 0 R >>\nstartxref\n"),
            std::string::npos);
  // Every cross-reference entry points at its object.
  const size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  // "xref\n0 16\n" is 10 bytes long, and each entry takes exactly 20, so entry n begins at xref +
  // 10 + 20n. Its first 10 digits are the byte offset.
  ASSERT_EQ(pdf.compare(xref, 10, "xref\n0 16\n"), 0);
  for (size_t n = 1; n < 16; ++n) {
    const size_t off = std::stoul(pdf.substr(xref + 10 + 20 * n, 10));
    EXPECT_EQ(pdf.compare(off, fmt::format("{} 0 obj\n", n).size(), fmt::format("{} 0 obj\n", n)),
              0)
        << n;
  }
}

TEST(PdfAssemble, ClampsTargetsAndLeavesEmptyOutlinesOut) {
  // Ten pages take objects 6 to 25, the two links 26 and 27, the outline root 28 and its entry 29.
  std::vector<asmPage> pages(10);
  pages[0].Links = {{0, 0, 1, 1, -3}, {0, 0, 1, 1, 99}};
  const std::string pdf = pdfAssemble("x", pages, {{"hinten", 40, {}}});
  // Target -3 becomes the first page, object 6; 99 and the outline's 40 become the last page,
  // object 6 + 2 · 9 = 24.
  EXPECT_NE(object(pdf, 26).find("/Dest [6 0 R "), std::string::npos);
  EXPECT_NE(object(pdf, 27).find("/Dest [24 0 R "), std::string::npos);
  EXPECT_NE(object(pdf, 29).find("/Dest [24 0 R "), std::string::npos);

  // With no entries the root object is left out too, so numbering stops at 27 and the catalog
  // names neither an outline nor a page mode.
  const std::string bare = pdfAssemble("x", pages, {});
  EXPECT_EQ(object(bare, 1), "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_NE(object(bare, 27), "");
  EXPECT_EQ(object(bare, 28), "");
  EXPECT_NE(bare.find("<< /Size 28 "), std::string::npos);
}

TEST(PdfAssemble, RedrawsTheFrame) {
  std::vector<asmPage> pages(3);
  pages[1].Header = "Kopf";
  pages[2].Header = "Kopf";
  pages[2].Footer = "Kunde · Teil";
  const std::string pdf = pdfAssemble("x", pages, {});
  const std::string bar = "0.180 0.430 0.710 rg 0 836.89 595.28 5 re f\n";
  // An empty body is one line feed before the top bar; no header or footer, no more.
  EXPECT_EQ(contentOf(pdf, 0), "\n" + bar);
  // A header alone is enough to bring the whole frame: the footer rule, an empty footer text and
  // the page label are drawn as well.
  const std::string label = "Seite 2 von 3";
  // Measured here with the same size and weight as the label, because its right edge, not its
  // start, is fixed at 555.28.
  const double w = textWidth(label, 7.5, true);
  EXPECT_EQ(contentOf(pdf, 1),
            "\n" + bar +
                "BT 0.50 0.53 0.58 rg /F1 7.5 Tf 40.00 814.89 Td (Kopf) Tj ET\n"
                "0.86 G 0.5 w 40.00 809.89 m 555.28 809.89 l S\n"
                "0.84 G 0.5 w 40.00 38 m 555.28 38 l S\n"
                "BT 0.45 0.45 0.45 rg /F1 7.5 Tf 40.00 26 Td () Tj ET\n" +
                fmt::format("BT 0.30 0.34 0.40 rg /F2 7.5 Tf {:.2f} 26 Td (Seite 2 von 3) Tj ET\n",
                            555.28 - w));
  // The middle dot takes two bytes in UTF-8 but a single one, B7, in the encoding of the page
  // fonts.
  EXPECT_NE(contentOf(pdf, 2).find("Td (Kunde \xB7 Teil) Tj ET"), std::string::npos);

  // A body without a final line feed gets one; one with it is copied as it is.
  std::vector<asmPage> bodies{{"q Q", "", "", {}}, {"q Q\n", "", "", {}}};
  const std::string two = pdfAssemble("x", bodies, {});
  EXPECT_EQ(contentOf(two, 0), "q Q\n" + bar);
  EXPECT_EQ(contentOf(two, 1), "q Q\n" + bar);
}

// The hex strings start with the byte order mark FEFF, even when empty. Characters beyond FFFF
// take two units: 1F600 less 10000 is F600, which splits into D83D and DE00. An invalid byte
// becomes FFFD.
TEST(PdfAssemble, TextFunctions) {
  EXPECT_EQ(pdfUTF16("Ab"), "<FEFF00410062>");
  EXPECT_EQ(pdfUTF16("€"), "<FEFF20AC>");
  EXPECT_EQ(pdfUTF16("\U0001F600"), "<FEFFD83DDE00>");
  EXPECT_EQ(pdfUTF16(""), "<FEFF>");
  EXPECT_EQ(pdfUTF16("a\xFF"), "<FEFF0061FFFD>");

  // Eight characters are left alone, however narrow the space is.
  EXPECT_EQ(pdfFit("MMMMMMMM", 10, 1, true), "MMMMMMMM");
  const std::string twenty = "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ";
  // "Ä" takes two bytes, so n characters are 2n bytes; cutting at an odd number would split one.
  auto first = [&](size_t n) { return twenty.substr(0, 2 * n) + "…"; };
  // 20 "Ä" are 144.4 pt at 10 pt; 16 and the ellipsis fit in 125 pt, 13 in 105 pt.
  EXPECT_EQ(pdfFit(twenty, 10, 125, false), first(16));
  EXPECT_EQ(pdfFit(twenty, 10, 105, false), first(13));
  EXPECT_EQ(pdfFit(twenty, 10, 1, false), first(7));  // 8 characters stop it
  EXPECT_EQ(pdfFit(twenty, 10, 1000, false), twenty);
}

// The first part cuts a file made by pdfDoc, the rest feeds single fragments. The scan needs no
// complete PDF, just a length followed by a stream.
TEST(PdfPageBodies, CutsWriterFilesAndStopsAtDamage) {
  pdfDoc d("Fuß");
  for (int i = 0; i < 3; ++i) {
    d.newPage();
    d.para(fmt::format("Seite {}", i), 10, false, pdfBlack);
  }
  const std::string file = d.bytes("Titel");
  auto bodies = pdfPageBodies(file);
  ASSERT_EQ(bodies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(bodies[i].ends_with("\n"));
    EXPECT_NE(bodies[i].find(fmt::format("(Seite {})", i)), std::string::npos);
    EXPECT_EQ(bodies[i].find("%FRAME"), std::string::npos);
    // The body text "(Seite 1)" is close to the frame's label, so the label is looked for in full.
    EXPECT_EQ(bodies[i].find("Seite 1 von 3"), std::string::npos);
  }

  // The length alone decides where the data ends: no line feed stands before "endstream", and
  // without a frame marker the whole stream is the body.
  EXPECT_EQ(pdfPageBodies("<< /Length 5 >>\nstream\nabcdeendstream"),
            std::vector<std::string>{"abcde"});
  EXPECT_TRUE(pdfPageBodies("").empty());
  EXPECT_TRUE(pdfPageBodies("/Length ").empty());
  // Damage after the first stream keeps the first body, wherever the scan stops.
  const std::string good = "<< /Length 9 >>\nstream\nx\n%FRAME\nendstream\n";
  // In turn: no number, a length past the end, a negative one, no stream keyword, a number too
  // large for any integer type, and a file that stops after the number.
  for (std::string bad : {"<< /Length x >>\nstream\nabc", "<< /Length 99 >>\nstream\nabc",
                          "<< /Length -1 >>\nstream\nabc", "<< /Length 3 >>\nkein Strom",
                          "<< /Length 99999999999999999999999 >>\nstream\nabc", "<< /Length 3"}) {
    EXPECT_EQ(pdfPageBodies(good + bad), std::vector<std::string>{"x\n"}) << bad;
  }
}

TEST_F(AssembledFile, OutsideReadersAcceptIt) {
  REQUIRE_TOOL("qpdf");
  const std::string path = write("beispiel.pdf", examplePDF());
  expectQpdfAccepts(path);
  auto r = runTool("qpdf --json --json-key=outlines " + shq(path), false);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  const auto& top = j.at("outlines");
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].at("title"), "A");
  // This is the reader's view of the negative /Count that the numbering test expects.
  EXPECT_EQ(top[0].at("open"), false);
  EXPECT_EQ(top[0].at("destpageposfrom1"), 1);
  ASSERT_EQ(top[0].at("kids").size(), 2u);
  for (const auto& o : {top[0]["kids"][0], top[0]["kids"][1], top[1]}) {
    EXPECT_EQ(o.at("destpageposfrom1"), 2) << o.dump();
  }
  EXPECT_EQ(top[1].at("title"), "D");

  // A writer file's bodies, joined again with fresh frames and outline titles beyond the BMP.
  pdfDoc d("Fuß");
  std::vector<pdfCol> cols{{"Name", 1}, {"Wert", 2}};
  std::vector<std::vector<pdfCell>> rows;
  // 120 rows fill three pages, so the bodies include repeated table heads and a watermark that was
  // set after the drawing.
  for (int i = 0; i < 120; ++i) rows.push_back({{fmt::format("Zeile {}", i)}, {"Größe – €"}});
  d.newPage();
  d.table(cols, rows, 9);
  d.setWatermark("ENTWURF");
  const auto bodies = pdfPageBodies(d.bytes("Tabelle"));
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<asmPage> pages;
  for (const auto& b : bodies) pages.push_back({b, "Kopf", "Kunde · Tabelle", {}});
  const std::string again = write(
      "wieder.pdf", pdfAssemble("Tabelle \U0001F600", pages, {{"Tabelle \U0001F600", 0, {}}}));
  expectQpdfAccepts(again);
}

}  // namespace
}  // namespace pelkar
