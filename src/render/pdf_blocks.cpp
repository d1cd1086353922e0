// The layout blocks of pdfDoc: headings, paragraphs, boxes, info boxes, signature rows,
// tables, bullet lists and the title block.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "render/markdown.h"
#include "render/pdf.h"

namespace pelkar {

namespace {

// A note box taller than this cannot stand on any page (791.89 − 50 − the 8 + 5 + 5 + 12
// points around it), so it is printed as plain paragraphs instead.
constexpr double kMaxBoxHeight = 711.89;

// Restores the header callback a table replaced, also when drawing throws.
class HeaderRestore {
 public:
  HeaderRestore(pdfDoc& d, std::function<void(pdfDoc&)> saved) : d_(d), saved_(std::move(saved)) {}
  ~HeaderRestore() { d_.header = std::move(saved_); }
  HeaderRestore(const HeaderRestore&) = delete;
  HeaderRestore& operator=(const HeaderRestore&) = delete;

 private:
  pdfDoc& d_;
  std::function<void(pdfDoc&)> saved_;
};

}  // namespace

void pdfDoc::heading(std::string_view s, double size) {
  // Asks for more than a single heading line needs, so that some text can follow on the same page:
  // at size 12 it reserves 58 points and a one-line heading uses 35.9.
  ensure(2 * size + 34);
  y -= 0.9 * size;
  auto lines = wrap(s, size, 505.28, true);
  for (size_t i = 0; i < lines.size(); ++i) {
    ensure(1.4 * size);
    y -= 1.3 * size;
    if (i == 0) rect(kPdfLeft, y - 2, 3.2, size + 2.5, pdfBlue);
    text(49, y, size, true, pdfBlue, lines[i]);
  }
  y -= 4.5;
  line(kPdfLeft, y, kPdfRight, y, 0.84);
  y -= 5;
}

void pdfDoc::para(std::string_view s, double size, bool bold, pdfColor color) {
  const double step = 1.35 * size;
  for (const auto& ln : wrap(s, size, kPdfTextW, bold)) {
    // The check comes before the step, since the baseline lies at the lowered y; a paragraph may
    // split between any two lines.
    ensure(step);
    y -= step;
    text(kPdfLeft, y, size, bold, color, ln);
  }
}

void pdfDoc::box(std::string_view label, std::string_view s, double size, pdfColor fill,
                 pdfColor accent, pdfColor textColor) {
  auto lines = wrap(s, size, 489.28, false);
  const double lh = 1.38 * size;
  // At size 10 a line takes 13.8 points, so four lines with a label make 15 + 55.2 + 14.8 = 85.
  // The label counts as a single line because it is drawn unwrapped.
  double h = 15 + double(lines.size()) * lh;
  if (!label.empty()) h += 1 + lh;
  if (h > kMaxBoxHeight) {
    if (!label.empty()) para(label, size, true, accent);
    para(s, size, false, textColor);
    return;
  }
  // The 8 points cover the 5 above the box and leave 3 below it; the closing gap of 5 may pass the
  // bottom limit, and the next `ensure` then starts a page.
  ensure(8 + h);
  y -= 5;
  const double top = y;
  rect(kPdfLeft, top - h, kPdfTextW, h, fill);
  rect(kPdfLeft, top - h, 3.2, h, accent);
  double base = top - 6 - lh;
  if (!label.empty()) {
    text(54, base, size, true, accent, label);
    base -= lh + 1;
  }
  for (const auto& ln : lines) {
    text(54, base, size, false, textColor, ln);
    base -= lh;
  }
  y = top - h - 5;
}

void pdfDoc::infoBox(const std::vector<std::pair<std::string, std::string>>& rows, double size) {
  // Nothing is drawn and y stays put, so callers may pass an empty list.
  if (rows.empty()) return;
  const double lh = 1.42 * size;
  double keyW = 0;
  for (const auto& [key, value] : rows) keyW = std::max(keyW, textWidth(key, size, true));
  // The cap leaves the values at least 324.28 points, however long a key is; the 12 points are the
  // gap between the longest key and the values.
  keyW = std::min(keyW + 12, 165.0);

  std::vector<std::vector<std::string>> values;
  size_t lineCount = 0;
  for (const auto& [key, value] : rows) {
    values.push_back(wrap(value, size, key.empty() ? 489.28 : 489.28 - keyW, false));
    lineCount += values.back().size();
  }
  const double height = 14 + lh * double(lineCount);
  ensure(8 + height);
  y -= 3;
  const double top = y;
  rect(kPdfLeft, top - height, kPdfTextW, height, pdfGrayLight);
  rect(kPdfLeft, top - height, 3.2, height, pdfBlue);
  double base = top - 5.5;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& key = rows[r].first;
    for (size_t j = 0; j < values[r].size(); ++j) {
      base -= lh;
      if (key.empty()) {
        text(54, base, size, false, pdfBlack, values[r][j]);
        continue;
      }
      if (j == 0) text(54, base, size, true, pdfGray, key);
      text(54 + keyW, base, size, false, pdfBlack, values[r][j]);
    }
  }
  y = top - height - 6;
}

void pdfDoc::signature(const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  ensure(64);
  y -= 38;
  const double n = double(labels.size());
  // Two labels give (515.28 - 18) / 2 = 248.64 points each; the second starts at 306.64 and ends
  // on the right margin.
  const double w = (kPdfTextW - (n - 1) * 18) / n;
  for (size_t i = 0; i < labels.size(); ++i) {
    double x = kPdfLeft + double(i) * (w + 18);
    // Written straight to the page, as `line` takes gray levels only; `cur` must be asked after
    // `ensure`, which may have changed the page.
    fmt::format_to(std::back_inserter(cur()),
                   "0.40 0.44 0.50 RG 0.6 w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x, y, x + w, y);
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    double x = kPdfLeft + double(i) * (w + 18);
    auto lines = wrap(labels[i], 7.5, w, false);
    for (size_t j = 0; j < lines.size(); ++j) {
      text(x, y - 10 - 9 * double(j), 7.5, false, pdfGray, lines[j]);
    }
  }
  y -= 24;
}

void pdfDoc::table(const std::vector<pdfCol>& cols, const std::vector<std::vector<pdfCell>>& rows,
                   double size) {
  // Weights 1 and 3 give widths of 128.82 and 386.46 points.
  double total = 0;
  for (const auto& c : cols) total += c.Width;
  std::vector<double> widths;
  for (const auto& c : cols) {
    // Weights that sum to nothing would put NaN coordinates into the file; share equally.
    widths.push_back(total > 0 ? c.Width / total * kPdfTextW : kPdfTextW / double(cols.size()));
  }
  const double lh = 1.32 * size;

  std::vector<std::vector<std::string>> titles;
  size_t titleLines = 1;
  for (size_t i = 0; i < cols.size(); ++i) {
    titles.push_back(wrap(cols[i].Title, size, widths[i] - 8, true));
    titleLines = std::max(titleLines, titles.back().size());
  }
  auto drawHeader = [&](pdfDoc& d) {
    const double h = double(titleLines) * lh + 6;
    d.rect(kPdfLeft, d.y - h, kPdfTextW, h, pdfBlue);
    double x = kPdfLeft;
    for (size_t i = 0; i < titles.size(); ++i) {
      for (size_t k = 0; k < titles[i].size(); ++k) {
        d.text(x + 4, d.y - double(k + 1) * lh - 1, size, true, pdfWhite, titles[i][k]);
      }
      x += widths[i];
    }
    d.y -= h;
  };

  // Room for a one-line header row and a two-line first row: (lh + 6) + (2 * lh + 6). It runs
  // before the callback is set, so a page begun here does not get the header row twice.
  ensure(12 + 3 * lh);
  drawHeader(*this);
  // Declared after the locals that the new callback captures by reference, so it is destroyed
  // before them and the callback cannot outlive what it uses.
  HeaderRestore restore(*this, std::move(header));
  header = [&](pdfDoc& d) {
    d.y -= 4;
    drawHeader(d);
  };

  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const size_t n = std::min(row.size(), cols.size());
    std::vector<std::vector<std::string>> cells;
    size_t lines = 1;
    for (size_t i = 0; i < n; ++i) {
      cells.push_back(wrap(row[i].Text, size, widths[i] - 8, row[i].Bold));
      lines = std::max(lines, cells.back().size());
    }
    const double h = double(lines) * lh + 6;
    // The row height must be known before this call, which may start a page, draw the header row
    // and move y.
    ensure(h);
    // Stripes follow the row's number in the whole table, not its place on the page; the fill goes
    // first so that the text lies on top.
    if (r % 2 == 1) rect(kPdfLeft, y - h, kPdfTextW, h, pdfZebra);
    double x = kPdfLeft;
    for (size_t i = 0; i < n; ++i) {
      pdfColor color = row[i].Color == pdfColor{} ? pdfBlack : row[i].Color;
      for (size_t k = 0; k < cells[i].size(); ++k) {
        text(x + 4, y - double(k + 1) * lh - 1, size, row[i].Bold, color, cells[i][k]);
      }
      x += widths[i];
    }
    y -= h;
    line(kPdfLeft, y, kPdfRight, y, 0.88);
  }
  y -= 8;
}

void pdfBullets(pdfDoc& d, const std::vector<std::string>& items, double size) {
  for (const auto& item : items) {
    auto lines = wrap(item, size, 503.28, false);
    for (size_t j = 0; j < lines.size(); ++j) {
      // Checked line by line, so a long item may run onto the next page; its bullet stays with the
      // first line.
      d.ensure(1.4 * size);
      d.y -= 1.38 * size;
      if (j == 0) d.text(42, d.y, size, false, pdfBlue, "•");
      d.text(52, d.y, size, false, pdfBlack, lines[j]);
    }
    d.y -= 2.5;
  }
}

void pdfHeader(pdfDoc& d, std::string_view title, std::string_view meta) {
  // The title lines are placed without `ensure`, so y must already stand near the top of a page.
  d.y -= 6;
  for (const auto& ln : wrap(title, 19, kPdfTextW, true)) {
    d.y -= 23;
    d.text(kPdfLeft, d.y, 19, true, pdfBlue, ln);
  }
  d.y -= 8;
  d.infoBox(metaRows(meta), 9);
  d.y -= 4;
}

}  // namespace pelkar
