/*
 * Draws a Markdown document onto PDF pages from top to bottom. markdownToPDF replaces a few
 * characters, parses the text into blocks and walks them in order, choosing the drawing by the
 * kind of block. The draw functions share the position d.y and move it on as they print. It counts
 * upward from the foot of the page, so going down means subtracting.
 */
#include "render/markdown_pdf.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "render/markdown.h"

namespace pelkar {

namespace {

constexpr pdfColor kH3Color{0.12, 0.3, 0.52};
constexpr pdfColor kQuoteText{0.22, 0.22, 0.22};

// The parser starts a new paragraph at each line with a leading "**", so metadata lines arrive as
// blocks of their own. "**Kunde:** Muster" qualifies, "**Kunde** Muster" does not.
bool isMetaLine(const mdBlock& b) {
  return b.Kind == "p" && b.Text.starts_with("**") && b.Text.find(":**") != std::string::npos;
}

void drawTitle(pdfDoc& d, std::string_view text) {
  d.y -= 4;
  for (const auto& ln : wrap(mdPlain(text), 19, kPdfTextW, true)) {
    d.y -= 23;
    d.text(kPdfLeft, d.y, 19, true, pdfBlue, ln);
  }
  d.y -= 8;
}

void drawOrdered(pdfDoc& d, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    auto lines = wrap(mdPlain(items[i]), 9.5, 499.28, false);
    for (size_t j = 0; j < lines.size(); ++j) {
      // Room is checked per line, not per item, so a long item may run on to the next page.
      d.ensure(13.5);
      d.y -= 13.2;
      if (j == 0) d.text(41, d.y, 9.5, true, pdfBlue, fmt::format("{}.", i + 1));
      d.text(56, d.y, 9.5, false, pdfBlack, lines[j]);
    }
    d.y -= 2;
  }
}

void drawQuote(pdfDoc& d, const std::string& text) {
  std::string plain = mdPlain(text);
  size_t cut = plain.find(": ");
  // Up to 39 characters before the first ": " become the box label, so "Achtung: Frist" gives the
  // label "Achtung" in amber; a longer lead stays in the text.
  if (cut != std::string::npos && runeCount(std::string_view(plain).substr(0, cut)) < 40) {
    std::string label = plain.substr(0, cut);
    bool amber = label.starts_with("Hinweis zu diesem Dokument") || label.starts_with("Achtung");
    d.box(label, std::string_view(plain).substr(cut + 2), 9, amber ? pdfAmberLight : pdfBlueLight,
          amber ? pdfAmberBar : pdfBlue, kQuoteText);
    return;
  }
  d.box("", plain, 9, pdfBlueLight, pdfBlue, kQuoteText);
}

void drawTable(pdfDoc& d, const std::vector<std::vector<std::string>>& rows) {
  size_t count = 0;
  for (const auto& r : rows) count = std::max(count, r.size());
  std::vector<size_t> weight(count, 6);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      // A column weighs as much as its longest cell in characters, held between 6 and 40: longest
      // cells of 2 and 70 characters weigh 6 and 40, so one long text cannot squeeze the others
      // out.
      weight[i] = std::max(weight[i], std::min<size_t>(runeCount(mdPlain(r[i])), 40));
    }
  }
  std::vector<pdfCol> cols;
  for (size_t i = 0; i < count; ++i) {
    cols.push_back({i < rows[0].size() ? mdPlain(rows[0][i]) : "", double(weight[i])});
  }
  std::vector<std::vector<pdfCell>> body;
  for (size_t r = 1; r < rows.size(); ++r) {
    // Sized to the widest row, so a short row is filled up with empty cells.
    std::vector<pdfCell> cells(count);
    for (size_t i = 0; i < rows[r].size(); ++i) {
      cells[i].Text = mdPlain(rows[r][i]);
      cells[i].Bold = trimSpace(rows[r][i]).starts_with("**");
    }
    body.push_back(std::move(cells));
  }
  d.y -= 2;
  d.table(cols, body, 8.5);
}

}  // namespace

void pdfRichPara(pdfDoc& d, std::string_view text, double size) {
  size_t close = text.starts_with("**") ? text.find("**", 2) : std::string_view::npos;
  // The hanging form needs exactly one bold part, at the very start and not empty; "**a** b **c**"
  // prints as a plain paragraph.
  if (close == std::string_view::npos || close == 2 ||
      text.substr(close + 2).find("**") != std::string_view::npos) {
    d.para(mdPlain(text), size, false, pdfBlack);
    return;
  }
  std::string lead(text.substr(2, close - 2));
  std::string_view rest = trimSpace(text.substr(close + 2));
  const double indent = textWidth(lead + " ", size, true);
  auto lines = wrap(rest, size, kPdfTextW - indent, false);
  for (size_t i = 0; i < lines.size(); ++i) {
    d.ensure(1.4 * size);
    d.y -= 1.35 * size;
    if (i == 0) d.text(kPdfLeft, d.y, size, true, pdfBlack, lead);
    d.text(kPdfLeft + indent, d.y, size, false, pdfBlack, lines[i]);
  }
}

std::string markdownToPDF(std::string_view source, std::string_view title, std::string_view footer,
                          const std::vector<std::string>& banners) {
  pdfDoc d{std::string(footer)};
  d.newPage();
  for (const auto& banner : banners) {
    d.setWatermark("ENTWURF");
    d.box("", banner, 9, pdfRedLight, pdfRed, pdfRed);
  }

  std::string src(source);
  // These characters have no place in WinAnsi, so they are spelled in ASCII before parsing;
  // pdfDoc::text draws "[ ]" and "[x]" as check boxes.
  for (auto [from, to] : {std::pair{"☐", "[ ]"}, std::pair{"☑", "[x]"}, std::pair{"☒", "[x]"},
                          std::pair{"≥", ">="}, std::pair{"≤", "<="}}) {
    src = replaceAll(src, from, to);
  }

  auto blocks = parseMarkdown(src);
  bool first = true;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    bool keepFirst = false;
    if (b.Kind == "p") {
      if (auto labels = signatureLabels(b.Text); !labels.empty()) {
        d.signature(labels);
        // A signature row does not use up the title: an "h1" after it still counts as first.
        keepFirst = true;
      } else {
        pdfRichPara(d, b.Text, 9.5);
        d.y -= 3;
      }
    } else if (b.Kind == "h1" && first) {
      drawTitle(d, b.Text);
      std::string meta;
      while (i + 1 < blocks.size() && isMetaLine(blocks[i + 1])) {
        if (!meta.empty()) meta += '\n';
        // Takes the metadata blocks with ++i, so the main loop does not print them again.
        meta += blocks[++i].Text;
      }
      d.infoBox(metaRows(meta), 9);
      d.y -= 2;
    } else if (b.Kind == "h1") {
      d.heading(mdPlain(b.Text), 14);
    } else if (b.Kind == "h2") {
      d.heading(mdPlain(b.Text), 12.5);
    } else if (b.Kind == "h3") {
      d.ensure(40);
      d.y -= 6;
      d.para(mdPlain(b.Text), 10.5, true, kH3Color);
      d.y -= 1;
    } else if (b.Kind == "hr") {
      d.y -= 4;
      d.line(kPdfLeft, d.y, kPdfRight, d.y, 0.6);
      d.y -= 4;
    } else if (b.Kind == "ol") {
      drawOrdered(d, b.Items);
    } else if (b.Kind == "ul") {
      std::vector<std::string> items;
      for (const auto& item : b.Items) items.push_back(mdPlain(item));
      pdfBullets(d, items, 9.5);
    } else if (b.Kind == "quote") {
      drawQuote(d, b.Text);
    } else if (b.Kind == "table") {
      if (b.Rows.empty()) {
        keepFirst = true;
      } else {
        drawTable(d, b.Rows);
      }
    }
    if (!keepFirst) first = false;
  }
  return d.bytes(title);
}

}  // namespace pelkar
