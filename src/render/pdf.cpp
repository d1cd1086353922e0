/*
 * Lays out text in Helvetica and writes complete PDF files by hand. Drawing calls append content
 * operators to the string of the last page, and newPage starts the next one; y is the current
 * height and falls as the page fills. Page text stays UTF-8 until pdfEnc turns it into WinAnsi at
 * the moment it is written. The frame of stripe, head and foot waits for bytes(), because its
 * label "Seite n von m" needs the final page count. helvW supplies the character widths, so
 * wrapping, centring and right alignment agree with each other.
 */
#include "render/pdf.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "render/tables.h"

namespace pelkar {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Sum of helvW over the characters, in thousandths of the font size.
int widthUnits(std::string_view s, bool bold) {
  int sum = 0;
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    sum += helvW(r, bold);
    s.remove_prefix(n);
  }
  return sum;
}

// Units are thousandths of the font size: 556 units at size 10 print 5.56 points wide.
double printed(int units, double size) {
  return units * size / 1000;
}

// strings.Fields over one line.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = decodeRune(s.substr(i));
    bool space = isSpaceRune(r) && !(r == kReplacement && n == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Byte offsets of the character boundaries of s, 0 and s.size() included.
std::vector<size_t> runeBounds(std::string_view s) {
  std::vector<size_t> b{0};
  for (size_t i = 0; i < s.size();) {
    i += decodeRune(s.substr(i)).second;
    b.push_back(i);
  }
  return b;
}

template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// The foot text: the footer shortened, three characters a step, while it crowds the page
// label; a footer of ten characters or fewer is left whole.
std::string footText(const std::string& footer, double limit) {
  std::string s = footer;
  while (printed(widthUnits(s, false), 7.5) > limit && runeCount(s) > 10) {
    auto b = runeBounds(s);
    // The bounds hold one entry more than there are characters, so this cuts four: 12 characters
    // give 13 entries, b[8] keeps 8, and the ellipsis makes 9. An ellipsis from the step before is
    // among the four, so they do not pile up.
    s.resize(b[b.size() - 5]);
    s += "…";
  }
  return s;
}

// The body of the title's literal string. Viewers read the document information in
// PDFDocEncoding, which agrees with WinAnsi on ASCII and Latin-1 only; a title with any other
// character ("–", "€", quotation marks) is written in UTF-16BE, else it would show as "Œ".
std::string infoText(std::string_view title) {
  bool winAnsiReads = true;
  for (std::string_view s = title; !s.empty();) {
    auto [r, n] = decodeRune(s);
    s.remove_prefix(n);
    bool latin = r >= 0xA1 && r <= 0xFF && r != 0xAD;
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || (r > 0x7E && !latin)) {
      winAnsiReads = false;
    }
  }
  if (winAnsiReads) {
    // Readers that cut the file apart take every "/Length " for a page content; a title
    // that spells it gets its slash as an octal escape, which reads back the same.
    std::string out = pdfEnc(title);
    for (size_t at = out.find("/Length"); at != std::string::npos; at = out.find("/Length", at)) {
      out.replace(at, 1, "\\057");
    }
    return out;
  }
  std::string out = "\xFE\xFF";
  auto unit = [&out](unsigned u) {
    // Each half is checked by itself, since either may equal a delimiter: "Ĩ" (U+0128) has the low
    // byte 0x28, which is "(", and needs the backslash.
    for (unsigned char b : {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)}) {
      if (b == '(' || b == ')' || b == '\\') {
        out += '\\';
        out += char(b);
      } else if (b == '/') {
        out += "\\057";  // no "/Length " may form across the code units either
      } else if (b == '\r') {
        out += "\\r";  // a raw CR would be read as a line end and changed
      } else if (b == '\n') {
        out += "\\n";
      } else {
        out += char(b);
      }
    }
  };
  for (std::string_view s = title; !s.empty();) {
    auto [r, n] = decodeRune(s);
    s.remove_prefix(n);
    if (r == '\t' || r == '\n' || r == '\r') r = ' ';
    if (r > 0xFFFF) {
      // Surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

}  // namespace

// Approximate widths by character class, where the order of the tests counts: "W" stands in the
// wide list too but gets 833, and "I" gets 278 before the capitals are reached. "Wir" is 833 + 278
// + 333 = 1444 units. Weight matters only for what no class catches, 590 against 556, and digits
// are 556 in both.
int helvW(char32_t c, bool bold) {
  static constexpr std::u32string_view narrow = U"iljI.,;:'|!`";
  static constexpr std::u32string_view thin = U"ft[]()/\\- r";
  static constexpr std::u32string_view wide = U"wCDGHNOQRUÄÖÜ";
  if (narrow.find(c) != narrow.npos) return 278;
  if (thin.find(c) != thin.npos) return 333;
  if (c == 'm' || c == 'M' || c == 'W') return 833;
  if (wide.find(c) != wide.npos) return 722;
  if (c >= 'A' && c <= 'Z') return 667;
  if (bold && !(c >= '0' && c <= '9')) return 590;
  return 556;
}

double textWidth(std::string_view text, double size, bool bold) {
  return printed(widthUnits(text, bold), size);
}

// Fills each line greedily with whole words, and runs of spaces shrink to one blank. A line feed
// in the text starts a new line, and an empty line is kept as an empty string. Widths are added as
// whole units, so no rounding builds up.
std::vector<std::string> wrap(std::string_view text, double size, double width, bool bold) {
  std::vector<std::string> lines;
  auto fits = [&](int units) { return printed(units, size) <= width; };
  const int blank = helvW(' ', bold);
  for (const auto& piece : split(text, "\n")) {
    auto words = fields(piece);
    if (words.empty()) {
      lines.emplace_back();
      continue;
    }
    std::string cur;
    int curW = 0;
    for (auto word : words) {
      int ww = widthUnits(word, bold);
      int cand = cur.empty() ? ww : curW + blank + ww;
      if (fits(cand)) {
        if (!cur.empty()) cur += ' ';
        cur += word;
        curW = cand;
        continue;
      }
      if (!cur.empty()) lines.push_back(std::move(cur));
      cur.assign(word);
      curW = ww;
      // Widths are positive, so the longest fitting prefix is found walking forward.
      while (!fits(curW) && runeCount(cur) > 1) {
        std::string_view rest = cur;
        size_t cut = 0;
        int cutW = 0;
        while (cut < rest.size()) {
          auto [r, n] = decodeRune(rest.substr(cut));
          int w = helvW(r, bold);
          // The first character is taken even when it does not fit, so every round shortens cur
          // and the loop ends.
          if (cut > 0 && !fits(cutW + w)) break;
          cut += n;
          cutW += w;
        }
        lines.emplace_back(rest.substr(0, cut));
        cur.erase(0, cut);
        curW -= cutW;
      }
    }
    lines.push_back(std::move(cur));
  }
  return lines;
}

// Makes the body of a literal string, one byte per character before escapes. The code page is
// asked first, then 160 to 255 pass as they are, so "ü" (U+00FC) becomes 0xFC; the rest above 127
// prints as "?". Parentheses and backslashes are escaped because they would otherwise delimit or
// alter the string, so encode a text only once.
std::string pdfEnc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    auto [r, n] = decodeRune(text);
    text.remove_prefix(n);
    if (r > 127) {
      const auto& table = cp1252();
      if (auto it = table.find(r); it != table.end()) {
        out += it->second;
      } else if (r >= 160 && r <= 255) {
        out += char(r);
      } else {
        out += '?';
      }
    } else if (r == '\t' || r == '\n' || r == '\r') {
      out += ' ';
    } else if (r == '(' || r == ')' || r == '\\') {
      out += '\\';
      out += char(r);
    } else {
      out += char(r);
    }
  }
  return out;
}

std::string& pdfDoc::cur() {
  if (pages.empty()) newPage();
  return pages.back();
}

void pdfDoc::newPage() {
  // The page has to be in the list before the watermark and header draw, because cur() would
  // otherwise find none on the first page and call newPage again.
  pages.emplace_back();
  y = kPdfTop;
  drawWatermark();
  if (header) header(*this);
}

// h is the height about to be used; y falls towards kPdfBottom, and a block that ends exactly on
// it still fits.
void pdfDoc::ensure(double h) {
  if (y - h < kPdfBottom) newPage();
}

// Stamps the current page at once, and newPage repeats it on later ones. Later drawing covers it,
// so set it before the page's content.
void pdfDoc::setWatermark(std::string_view text) {
  watermark = text;
  drawWatermark();
}

void pdfDoc::drawWatermark() {
  if (watermark.empty()) return;
  double half = textWidth(watermark, 96, true) / 2;
  // The matrix turns the text by about 35 degrees. The shift is solved so that the point half the
  // width along and 28.8 above the baseline lands on 297.64, 420.945, the middle of an A4 page.
  double tx = 297.64 - 0.819 * half + 0.574 * 28.8;
  double ty = 420.945 - 0.574 * half - 0.819 * 28.8;
  put(cur(),
      "q {:.3f} {:.3f} {:.3f} {:.3f} {:.2f} {:.2f} cm BT 0.925 0.93 0.945 rg /F2 {:.0f} Tf 0 0 "
      "Td ({}) Tj ET Q\n",
      0.819, 0.574, -0.574, 0.819, tx, ty, 96.0, pdfEnc(watermark));
}

void pdfDoc::rawText(double x, double y, double size, bool bold, pdfColor c,
                     std::string_view text) {
  put(cur(), "BT {:.3f} {:.3f} {:.3f} rg /{} {:.1f} Tf {:.2f} {:.2f} Td ({}) Tj ET\n", c.r, c.g,
      c.b, bold ? "F2" : "F1", size, x, y, pdfEnc(text));
}

void pdfDoc::text(double x, double y, double size, bool bold, pdfColor color, std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  const double box = 0.78 * size;
  while (true) {
    size_t open = s.find("[ ]"), ticked = s.find("[x]");
    if (open == npos && ticked == npos) break;
    // npos is the largest value, so a form that is absent loses. In "[x] Ja [ ] Nein" ticked is 0
    // and open is 7, so the ticked box comes first.
    bool tick = ticked < open;
    size_t at = tick ? ticked : open;
    if (at > 0) {
      rawText(x, y, size, bold, color, s.substr(0, at));
      x += textWidth(s.substr(0, at), size, bold);
    }
    put(cur(), "0.42 0.47 0.55 RG 0.7 w {:.2f} {:.2f} {:.2f} {:.2f} re S\n", x + 0.8, y - 0.6, box,
        box);
    if (tick) {
      put(cur(),
          "{:.3f} {:.3f} {:.3f} RG 1.2 w {:.2f} {:.2f} m {:.2f} {:.2f} l {:.2f} {:.2f} l S\n",
          pdfBlue.r, pdfBlue.g, pdfBlue.b, x + 2.2, y + 0.45 * box, x + 0.8 + 0.42 * box, y + 0.9,
          x + 0.8 + 0.95 * box, y + 0.9 * box);
    }
    // Both boxes advance by the width of "[ ]", 999 units; wrap counts "[x]" wider, so a ticked
    // box does not push a line past its measured width.
    x += textWidth("[ ]", size, bold);
    s.remove_prefix(at + 3);
  }
  if (!s.empty()) rawText(x, y, size, bold, color, s);
}

void pdfDoc::rect(double x, double y, double w, double h, pdfColor c) {
  put(cur(), "{:.3f} {:.3f} {:.3f} rg {:.2f} {:.2f} {:.2f} {:.2f} re f\n", c.r, c.g, c.b, x, y, w,
      h);
}

void pdfDoc::line(double x1, double y1, double x2, double y2, double gray) {
  put(cur(), "{:.3f} G 0.5 w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", gray, x1, y1, x2, y2);
}

void pdfFrame(std::string& out, const pdfFrameSpec& f) {
  put(out, "{:.3f} {:.3f} {:.3f} rg 0 {:.2f} {:.2f} 5 re f\n", pdfBlue.r, pdfBlue.g, pdfBlue.b,
      836.89, kPdfPageW);
  if (f.head) {
    put(out, "BT 0.50 0.53 0.58 rg /F1 7.5 Tf {:.2f} {:.2f} Td ({}) Tj ET\n", kPdfLeft, 814.89,
        pdfEnc(f.headText));
    put(out, "0.86 G 0.5 w {:.2f} {:.2f} m {:.2f} {:.2f} l S\n", kPdfLeft, 809.89, kPdfRight,
        809.89);
  }
  if (!f.foot) return;
  put(out, "0.84 G 0.5 w {:.2f} 38 m {:.2f} 38 l S\n", kPdfLeft, kPdfRight);
  const double labelW = textWidth(f.label, 7.5, true);
  put(out, "BT 0.45 0.45 0.45 rg /F1 7.5 Tf {:.2f} 26 Td ({}) Tj ET\n", kPdfLeft,
      pdfEnc(f.footText));
  put(out, "BT 0.30 0.34 0.40 rg /F2 7.5 Tf {:.2f} 26 Td ({}) Tj ET\n", kPdfRight - labelW,
      pdfEnc(f.label));
}

std::string pdfDoc::bytes(std::string_view title) const {
  const size_t count = pages.size();
  // Object numbers are fixed: 1 to 5 for catalog, page tree, two fonts and information, then page
  // i at 6 + 2i and its content at 7 + 2i. Two pages make 10 entries.
  const size_t objects = 6 + 2 * count;  // object 0 included
  std::string out;
  size_t contentSize = 0;
  for (const auto& p : pages) contentSize += p.size() + 600;
  out.reserve(1024 + contentSize + 20 * objects);

  std::vector<size_t> offsets(objects, 0);
  auto object = [&](size_t num, std::string_view body) {
    offsets[num] = out.size();
    put(out, "{} 0 obj\n", num);
    out += body;
    out += "\nendobj\n";
  };

  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) kids += ' ';
    put(kids, "{} 0 R", 6 + 2 * i);
  }
  object(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
  object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  object(4,
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  object(5, fmt::format("<< /Title ({}) /Producer ({} {}) >>", infoText(title), kProductName,
                        kVersion));

  std::string content;
  for (size_t i = 0; i < count; ++i) {
    content.assign(pages[i]);
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += "%FRAME\n";
    const std::string label = fmt::format("Seite {} von {}", i + 1, count);
    // Worked out per page, since the label grows with its number; 20 points stay free between the
    // two.
    const std::string foot = footText(footer, kPdfTextW - textWidth(label, 7.5, true) - 20);
    pdfFrame(content,
             {.head = i > 0, .headText = footer, .foot = true, .footText = foot, .label = label});

    object(6 + 2 * i,
           fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources "
                       "<< /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents {} 0 R >>",
                       kPdfPageW, kPdfPageH, 7 + 2 * i));
    // The stream states its exact byte count as /Length, so the frame has to be in content before
    // this point.
    offsets[7 + 2 * i] = out.size();
    put(out, "{} 0 obj\n<< /Length {} >>\nstream\n", 7 + 2 * i, content.size());
    out += content;
    out += "endstream\nendobj\n";
  }

  const size_t xref = out.size();
  put(out, "xref\n0 {}\n0000000000 65535 f \n", objects);
  // A cross-reference entry must be exactly 20 bytes, so the blank before the line feed counts.
  for (size_t n = 1; n < objects; ++n) put(out, "{:010d} 00000 n \n", offsets[n]);
  put(out, "trailer\n<< /Size {} /Root 1 0 R /Info 5 0 R >>\nstartxref\n{}\n%%EOF\n", objects,
      xref);
  return out;
}

}  // namespace pelkar
