/*
 * Checks Markdown on its way to PDF in two stages. The Markdown tests call the parsing functions
 * directly and compare whole results, with describe() flattening a block list into one string. The
 * MarkdownPdf tests render a source to PDF bytes and search the page drawing for literal
 * operators, through drawn() and textCmd() where a whole document or one text command is wanted.
 * Their coordinates are points from the lower left corner and rest on a left margin of 40 and a
 * text width of 515.28, so a change to margins, font sizes or cell padding shows up here as a
 * failed search.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "count.h"
#include "render/markdown.h"
#include "render/markdown_pdf.h"
#include "render/render_support.h"

namespace pelkar {
namespace {

// "kind(text)" per block; lists and tables show items and rows.
std::string describe(const std::vector<mdBlock>& blocks) {
  // Texts go in unescaped, so a pipe, comma or slash inside a text reads like a separator: p(A | B
  // ---|---) is one paragraph, not a list of items.
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (b.Kind == "ul" || b.Kind == "ol") {
      out.push_back(fmt::format("{}({})", b.Kind, fmt::join(b.Items, "|")));
    } else if (b.Kind == "table") {
      std::vector<std::string> rows;
      for (const auto& r : b.Rows) rows.push_back(fmt::format("{}", fmt::join(r, ",")));
      out.push_back(fmt::format("table({})", fmt::join(rows, "/")));
    } else if (b.Kind == "hr") {
      out.push_back("hr");
    } else {
      out.push_back(fmt::format("{}({})", b.Kind, b.Text));
    }
  }
  return fmt::format("{}", fmt::join(out, " "));
}

// Four hashes give h3, and the byte order mark and carriage returns leave no trace. Rows without a
// leading pipe stay a paragraph. The row | :--- | --: | is dropped as a delimiter, while | - | is
// kept as data. An escaped pipe still separates cells at this stage and leaves its backslash in
// the first one.
TEST(Markdown, Blocks) {
  struct Case {
    const char* in;
    // Expected describe() result. Two spaces of indent continue a list item, a tab starts a
    // paragraph. A change between numbers and dashes ends the list, so "1. a", "- b", "2. c" are
    // three lists. "- - -" is an item holding "- -", not a rule.
    const char* blocks;
  } cases[] = {
      {"#### Wort", "h3(Wort)"},
      {"#Titel\n## Zwei\n### Drei", "h1(Titel) h2(Zwei) h3(Drei)"},
      {"\xEF\xBB\xBF# T\r\nText\r\nweiter\r\n", "h1(T) p(Text weiter)"},
      {"| A | B |\n| :--- | --: |\n|1|2|", "table(A,B/1,2)"},
      {"A | B\n---|---", "p(A | B ---|---)"},
      {"| A |\n| - |", "table(A/-)"},
      {"|---|---|", "table()"},
      {"| a \\| b | c |", "table(a \\,b,c)"},
      {"- eins\n  weiter\n- zwei", "ul(eins weiter|zwei)"},
      {"- eins\n\tTab", "ul(eins) p(Tab)"},
      {"1. a\n2) b\n  10. c", "ol(a|b|c)"},
      {"1. a\n- b\n2. c", "ol(a) ul(b) ol(c)"},
      {"- [ ] offen\n* [x] erledigt", "ul([ ] offen|[x] erledigt)"},
      {"- - -", "ul(- -)"},
      {"***\n---", "hr hr"},
      {"**Ziel:** a\n**Weg:** b", "p(**Ziel:** a) p(**Weg:** b)"},
      {"eins\n**zwei**", "p(eins) p(**zwei**)"},
      {"(1) a\n(2) b\n(3)x", "p((1) a) p((2) b (3)x)"},
      {"> a\n> b\n>", "quote(a b)"},
      {"> a\n\n> b", "quote(a) quote(b)"},
      {"| t |\nText", "table(t) p(Text)"},
      {"- a\nText", "ul(a) p(Text)"},
  };
  // A line that opens with bold text or with "(2) " starts a new paragraph; "(3)x" has no blank
  // after the bracket and joins the line before. The input is printed on failure because the table
  // rows have no names.
  for (const auto& c : cases) EXPECT_EQ(describe(parseMarkdown(c.in)), c.blocks) << c.in;
}

// Each run is a text with its style, "b" for bold and "" for plain. Neighbouring plain pieces
// merge: the code span and the text after it come back as one run.
TEST(Markdown, InlineRuns) {
  using Runs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mdRuns("ein **fettes** Wort"), (Runs{{"ein ", ""}, {"fettes", "b"}, {" Wort", ""}}));
  EXPECT_EQ(mdRuns("**alles**"), (Runs{{"alles", "b"}}));
  // Bold that is not closed runs to the end of the text instead of showing its asterisks.
  EXPECT_EQ(mdRuns("offen **bis zum Ende"), (Runs{{"offen ", ""}, {"bis zum Ende", "b"}}));
  EXPECT_EQ(mdRuns("`Code` a\\|b"), (Runs{{"Code a|b", ""}}));
  // mdPlain drops the bold and code marks but keeps the backslash before a pipe, which mdRuns
  // resolves.
  EXPECT_EQ(mdPlain("**a** `b` \\|"), "a b \\|");
}

TEST(Markdown, SignatureLabels) {
  using Labels = std::vector<std::string>;
  // 22 underscores, well over the shortest line that counts: the cases below accept 8 and refuse
  // 7.
  const std::string line(22, '_');
  EXPECT_EQ(signatureLabels("Ort, Datum: " + line + "  Unterschrift Geschäftsführung: " + line),
            (Labels{"Ort, Datum", "Unterschrift Geschäftsführung"}));
  EXPECT_EQ(signatureLabels("**Datum:** ________"), Labels{"Datum"});
  EXPECT_EQ(signatureLabels("A: " + line + " B: " + line + " C: " + line + " D: " + line),
            (Labels{"A", "B", "C", "D"}));
  // One to four labelled lines make a signature row. A fifth one turns the whole text down, and so
  // does text after the last line or a line without a label; the result is then empty, not
  // partial.
  EXPECT_EQ(
      signatureLabels("A: " + line + " B: " + line + " C: " + line + " D: " + line + " E: " + line),
      Labels{});
  EXPECT_EQ(signatureLabels("Datum: " + line + " Stempel"), Labels{});
  EXPECT_EQ(signatureLabels("Datum: _______"), Labels{});
  EXPECT_EQ(signatureLabels(line), Labels{});
}

// A middle dot separates rows just where a key follows it. "erstellt von" has no colon, so that
// piece stays part of the value of "Stand", dot included.
TEST(Markdown, MetaRows) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(metaRows("**Organisation:** {{Kunde}} · **Stichtag:** {{Datum}} · **geprüft durch:** "
                     "______ · **Version:** 1.0"),
            (Rows{{"Organisation", "{{Kunde}}"},
                  {"Stichtag", "{{Datum}}"},
                  {"geprüft durch", "______"},
                  {"Version", "1.0"}}));
  EXPECT_EQ(metaRows("Kunde: Müller GmbH\nFramework: ISO 27001\nStand: 05.03.2026 · erstellt von "
                     "Jörg Weiß"),
            (Rows{{"Kunde", "Müller GmbH"},
                  {"Framework", "ISO 27001"},
                  {"Stand", "05.03.2026 · erstellt von Jörg Weiß"}}));
  // Text without a key is kept under an empty key, so nothing of the source is lost.
  EXPECT_EQ(metaRows("Allein"), (Rows{{"", "Allein"}}));
  // The first colon ends the key, so 12:00 keeps its own; a doubled colon after the key does not
  // reach the value.
  EXPECT_EQ(metaRows("Zeit:12:00 · Schlüssel:: Wert"),
            (Rows{{"Zeit", "12:00"}, {"Schlüssel", "Wert"}}));
  // A key of more than 40 characters is no key.
  EXPECT_EQ(metaRows(std::string(41, 'k') + ": v"), (Rows{{"", std::string(41, 'k') + ": v"}}));
}

// The page drawing of a Markdown document, all pages joined.
std::string drawn(const std::string& source, const std::vector<std::string>& banners = {}) {
  // drawingOf() leaves the frame out, so the footer text and page label cannot satisfy a search
  // meant for the body.
  std::string out;
  for (const auto& c : testing::pdfContents(markdownToPDF(source, "T", "Fuß", banners))) {
    out += testing::drawingOf(c);
  }
  return out;
}

// The text command that draws `text` ("" when there is none).
std::string textCmd(const std::string& drawing, const std::string& text) {
  // The brackets and operator make this match a complete string: looking for 80 x does not hit the
  // command that draws 80 x and a y. The first match counts. The returned part ends before the
  // text, so it holds colour, font, size and position.
  size_t at = drawing.find("(" + text + ") Tj ET\n");
  if (at == std::string::npos) return "";
  size_t start = drawing.rfind("BT ", at);
  return drawing.substr(start, at - start);
}

using testing::count;

// The paragraph right after the title turns into a box of keys and values. Keys lose their colon
// there, which is why "Organisation:" must not appear anywhere.
TEST(MarkdownPdf, TitleWithMetadataBox) {
  std::string p =
      drawn("# Leitlinie\n**Organisation:** Kunde A · **Stichtag:** heute\n\n# Zweiter");
  EXPECT_NE(p.find("/F2 19.0 Tf 40.00 764.89 Td (Leitlinie) Tj"), std::string::npos) << p;
  EXPECT_EQ(count(p, "(Organisation)"), 1u);
  EXPECT_EQ(count(p, "Kunde A"), 1u);
  EXPECT_EQ(p.find("Organisation:"), std::string::npos);
  // A later top-level heading is a section heading.
  EXPECT_NE(p.find("/F2 14.0 Tf 49.00"), std::string::npos);
  EXPECT_NE(p.find("(Zweiter)"), std::string::npos);
}

TEST(MarkdownPdf, WhatComesBeforeTheTitle) {
  // Size 19 at the margin marks the document title; section headings use size 14 and start at 49.
  const std::string title = "/F2 19.0 Tf 40.00";
  // A signature row leaves the heading the title; a paragraph does not.
  EXPECT_NE(drawn("Ort: ________\n\n# Titel").find(title), std::string::npos);
  std::string afterText = drawn("Vorwort\n\n# Titel");
  EXPECT_EQ(afterText.find(title), std::string::npos);
  EXPECT_NE(afterText.find("/F2 14.0 Tf 49.00"), std::string::npos);
}

TEST(MarkdownPdf, QuotesBecomeBoxes) {
  const std::string amber = "1.000 0.965 0.875 rg", blue = "0.925 0.950 0.985 rg";
  std::string note = drawn("> Hinweis zu diesem Dokument: bitte prüfen");
  // This label selects the amber box and is set bold at 54, which is the margin plus 14.
  EXPECT_NE(note.find(amber), std::string::npos);
  EXPECT_NE(textCmd(note, "Hinweis zu diesem Dokument").find("/F2 9.0 Tf 54.00 "),
            std::string::npos)
      << note;
  // 40 characters before the colon are too many for a label: the text stays whole, colon included,
  // in regular type in a blue box.
  std::string longLabel = drawn("> " + std::string(40, 'x') + ": Rest");
  EXPECT_NE(longLabel.find(blue), std::string::npos);
  EXPECT_EQ(longLabel.find("/F2 9.0"), std::string::npos);
  EXPECT_NE(longLabel.find(": Rest) Tj"), std::string::npos);
}

TEST(MarkdownPdf, ListsAndLeadIns) {
  // Numbering starts again after the paragraph, so "1." is drawn twice, and "1)" in the source is
  // drawn as "1." too.
  std::string p = drawn("1. a\n2. b\n\nText\n\n1) c");
  EXPECT_EQ(count(p, "(1.) Tj"), 2u);
  EXPECT_EQ(count(p, "(2.) Tj"), 1u);
  // The lead in bold, the rest beside it at the lead's width.
  const std::string word(80, 'x');
  std::string lead = drawn("**Hinweis:** " + word + " " + word + "y");
  std::string leadCmd = textCmd(lead, "Hinweis:"), first = textCmd(lead, word),
              second = textCmd(lead, word + "y");
  // These must be assertions: if a search failed, npos + 10 would wrap to 9 and the baseline
  // comparison would compare unrelated text.
  ASSERT_NE(leadCmd.find("/F2 9.5 Tf 40.00 "), std::string::npos) << lead;
  ASSERT_NE(first.find("/F1 9.5 Tf 81.62 "), std::string::npos) << lead;
  ASSERT_NE(second.find("/F1 9.5 Tf 81.62 "), std::string::npos) << lead;
  // " Tf 40.00 " has 10 characters; what remains is the y value and the operator.
  EXPECT_EQ(leadCmd.substr(leadCmd.find(" Tf 40.00 ") + 10),
            first.substr(first.find(" Tf 81.62 ") + 10));  // one baseline
  // Opening bold without a colon is no lead-in. The paragraph becomes one regular text with the
  // marks removed.
  EXPECT_NE(textCmd(drawn("**a** b **c**"), "a b c").find("/F1 9.5 Tf 40.00 "), std::string::npos);
}

TEST(MarkdownPdf, TableColumnsFollowTheContent) {
  std::string p = drawn("| a | b |\n|---|---|\n| **fett** | " + std::string(60, 'y') + " |");
  // Weights 6 and 40 (capped): the second column starts at 40 + 515.28 × 6 / 46.
  EXPECT_NE(p.find("/F2 8.5 Tf 111.21"), std::string::npos) << p;
  EXPECT_NE(textCmd(p, "fett").find("/F2 8.5 Tf 44.00 "), std::string::npos) << p;
  // The tick character is drawn as strokes, 1.2 points wide, so the text command after it begins
  // with the blank.
  std::string ticked = drawn("| Status |\n|---|\n| ☑ erledigt |");
  EXPECT_NE(ticked.find("RG 1.2 w"), std::string::npos);
  EXPECT_NE(ticked.find("( erledigt) Tj"), std::string::npos);
}

TEST(MarkdownPdf, BannerAndWatermark) {
  std::string source = "# Titel\n";
  // 80 paragraphs are enough to reach a second page, which the watermark must cover as well.
  for (int i = 0; i < 80; ++i) source += fmt::format("\nAbsatz {}\n", i);
  auto contents = testing::pdfContents(markdownToPDF(source, "T", "F", {"Nicht freigegeben"}));
  ASSERT_GE(contents.size(), 2u);
  // 0.819 and 0.574 are cosine and sine of 35 degrees. The watermark has to open each page's
  // content, since PDF paints in order and later text must lie on top of it.
  for (const auto& c : contents) EXPECT_TRUE(c.starts_with("q 0.819 0.574 -0.574 0.819 "));
  const std::string& first = contents[0];
  size_t box = first.find("0.995 0.925 0.925 rg");
  ASSERT_NE(box, std::string::npos);
  // The banner box is drawn before the title, so it stands above it on the first page.
  EXPECT_LT(box, first.find("(Titel)"));
  EXPECT_NE(first.find("0.770 0.190 0.290 rg /F1 9.0 Tf 54.00"), std::string::npos);
  EXPECT_EQ(drawn("# Titel").find("ENTWURF"), std::string::npos);
}

}  // namespace
}  // namespace pelkar
