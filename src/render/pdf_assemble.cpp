/*
 * Cuts finished PDF files into page bodies and writes such bodies back out as one file with new
 * frames, links and bookmarks. pdfAssemble settles the number of each object first, since pages
 * refer to contents and annotations that are written later; numberOutline flattens the bookmark
 * tree for this. It then appends the objects to one string, noting where each begins, and closes
 * with the cross-reference table built from those offsets. The numbers given out first and the
 * objects opened later must agree exactly.
 */
#include "render/pdf_assemble.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "render/pdf.h"

namespace pelkar {

namespace {

template <typename... Args>
void asmPut(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// The count must be at least 1, as there is no page to clamp to otherwise. With 3 pages, -2
// becomes 0 and 7 becomes 2.
int clampPage(int page, size_t count) {
  if (page < 0) return 0;
  if (static_cast<size_t>(page) >= count) return static_cast<int>(count) - 1;
  return page;
}

// A bookmark with the object numbers of its neighbours; 0 where there is none.
struct olItem {
  size_t num = 0, parent = 0, prev = 0, next = 0, first = 0, last = 0;
  // A negative value marks an entry as closed. It counts just the direct kids, because they start
  // closed as well: three kids give -3.
  long count = 0;
  int page = 0;
  std::string_view title;
};

// Numbers `list` depth first in pre-order into `items`; returns the indices of the list's
// own entries in `items`.
std::vector<size_t> numberOutline(const std::vector<asmOutline>& list, size_t parent, size_t pages,
                                  size_t& nextNum, std::vector<olItem>& items) {
  std::vector<size_t> mine;
  for (const auto& o : list) {
    // Entries are reached by index, because the recursive call below appends to `items` and may
    // move its storage, leaving a reference dangling.
    const size_t at = items.size();
    items.push_back({});
    // The number is taken before the kids are visited. With root 14, an entry A, its one kid and
    // A's sibling B get 15, 16 and 17; A's `next` is filled in only when B is reached.
    items[at].num = nextNum++;
    items[at].parent = parent;
    items[at].page = clampPage(o.Page, pages);
    items[at].title = o.Title;
    if (!mine.empty()) {
      olItem& prev = items[mine.back()];
      prev.next = items[at].num;
      items[at].prev = prev.num;
    }
    mine.push_back(at);
    if (!o.Kids.empty()) {
      auto kids = numberOutline(o.Kids, items[at].num, pages, nextNum, items);
      items[at].first = items[kids.front()].num;
      items[at].last = items[kids.back()].num;
      items[at].count = -static_cast<long>(kids.size());
    }
  }
  return mine;
}

}  // namespace

std::vector<std::string> pdfPageBodies(std::string_view pdf) {
  static constexpr std::string_view kLength = "/Length ";
  static constexpr std::string_view kStream = "stream\n";
  static constexpr std::string_view kFrame = "%FRAME\n";
  std::vector<std::string> bodies;
  size_t at = 0;
  while (true) {
    const size_t key = pdf.find(kLength, at);
    if (key == std::string_view::npos) break;
    const size_t num = key + kLength.size();
    const size_t end = pdf.find_first_of(" >", num);
    if (end == std::string_view::npos || end == num) break;
    // from_chars refuses signs and reports overflow, so a huge length stops the scan too.
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(pdf.data() + num, pdf.data() + end, n);
    if (ec != std::errc() || ptr != pdf.data() + end) break;
    const size_t stream = pdf.find(kStream, num);
    if (stream == std::string_view::npos) break;
    const size_t data = stream + kStream.size();
    // `data` cannot exceed the file size, so the subtraction does not wrap, while `data + n` could
    // with a huge length.
    if (n > pdf.size() - data) break;
    std::string_view content = pdf.substr(data, n);
    const size_t frame = content.rfind(kFrame);
    bodies.emplace_back(frame == std::string_view::npos ? content : content.substr(0, frame));
    // Jumping over the content keeps a "/Length " inside drawn text from being taken for the next
    // page.
    at = data + n;
  }
  return bodies;
}

std::string pdfUTF16(std::string_view s) {
  std::string out = "<FEFF";
  out.reserve(6 + 4 * s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    s.remove_prefix(n);
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper and lower
    // ten bits give D83D and DE00.
    if (r > 0xFFFF) {
      asmPut(out, "{:04X}{:04X}", 0xD800 + ((r - 0x10000) >> 10), 0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      asmPut(out, "{:04X}", static_cast<unsigned>(r));
    }
  }
  out += '>';
  return out;
}

std::string pdfFit(std::string_view s, double size, double width, bool bold) {
  std::string out(s);
  while (textWidth(out, size, bold) > width) {
    // Each round ends three characters shorter, as the earlier ellipsis is among the four removed:
    // 20, 17, 14, 11, 8, and there it stops even if the text is still too wide.
    const size_t runes = runeCount(out);
    if (runes < 9) break;
    out.resize(cutRunes(out, runes - 4).size());
    out += "…";
  }
  return out;
}

std::string pdfAssemble(std::string_view title, const std::vector<asmPage>& pages,
                        const std::vector<asmOutline>& outline) {
  const size_t count = pages.size();
  size_t links = 0;
  size_t bodySize = 0;
  for (const auto& p : pages) {
    links += p.Links.size();
    bodySize += p.Body.size();
  }
  // Three pages take 6 to 11, so links start at 12; with two links the outline root is 14 and the
  // bookmarks follow from 15. Without bookmarks 14 stays unused and `objects` is 14, covering 0 to
  // 13.
  const size_t firstLink = 2 * count + 6;
  const size_t root = firstLink + links;
  size_t nextNum = root + 1;
  std::vector<olItem> items;
  const auto top = numberOutline(outline, root, count, nextNum, items);
  const size_t objects = items.empty() ? root : nextNum;  // object 0 included

  std::string out;
  out.reserve(1024 + bodySize + count * 900 + links * 160 + items.size() * 200 + 20 * objects);
  std::vector<size_t> offsets(objects, 0);
  auto open = [&](size_t num) {
    offsets[num] = out.size();
    asmPut(out, "{} 0 obj\n", num);
  };
  auto close = [&] { out += "\nendobj\n"; };

  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  open(1);
  out += "<< /Type /Catalog /Pages 2 0 R";
  if (!items.empty()) asmPut(out, " /Outlines {} 0 R /PageMode /UseOutlines", root);
  out += " >>";
  close();
  open(2);
  out += "<< /Type /Pages /Kids [";
  for (size_t i = 0; i < count; ++i) asmPut(out, "{}{} 0 R", i > 0 ? " " : "", 6 + 2 * i);
  asmPut(out, "] /Count {} >>", count);
  close();
  open(3);
  out += "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  close();
  open(4);
  out += "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>";
  close();
  open(5);
  asmPut(out, "<< /Title {} /Producer ({} {}) >>", pdfUTF16(title), kProductName, kVersion);
  close();

  std::string frame;
  // Runs in step with the later pass that writes the annotations; both must walk pages and links
  // in the same order.
  size_t link = firstLink;
  for (size_t i = 0; i < count; ++i) {
    const asmPage& p = pages[i];
    open(6 + 2 * i);
    asmPut(out,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /Font << /F1 "
           "3 0 R /F2 4 0 R >> >> /Contents {} 0 R",
           kPdfPageW, kPdfPageH, 7 + 2 * i);
    if (!p.Links.empty()) {
      out += " /Annots [";
      for (size_t k = 0; k < p.Links.size(); ++k)
        asmPut(out, "{}{} 0 R", k > 0 ? " " : "", link + k);
      out += ']';
      link += p.Links.size();
    }
    out += " >>";
    close();

    frame.clear();
    // Keeps the first frame operator from fusing with the body's last token; the added byte is
    // part of `frame` and so of the length.
    if (p.Body.empty() || p.Body.back() != '\n') frame += '\n';
    pdfFrameSpec spec;
    // `spec` holds views only, so these strings must live until pdfFrame returns.
    std::string head, foot, label;
    if (!p.Header.empty() || !p.Footer.empty()) {
      spec.head = !p.Header.empty();
      if (spec.head) head = pdfFit(p.Header, 7.5, kPdfTextW, false);
      label = fmt::format("Seite {} von {}", i + 1, count);
      foot = pdfFit(p.Footer, 7.5, kPdfTextW - textWidth(label, 7.5, true) - 20, false);
      spec.headText = head;
      spec.foot = true;
      spec.footText = foot;
      spec.label = label;
    }
    pdfFrame(frame, spec);
    open(7 + 2 * i);
    asmPut(out, "<< /Length {} >>\nstream\n", p.Body.size() + frame.size());
    out += p.Body;
    out += frame;
    out += "endstream";
    close();
  }

  link = firstLink;
  for (size_t i = 0; i < count; ++i) {
    for (const asmLink& l : pages[i].Links) {
      open(link++);
      asmPut(out,
             "<< /Type /Annot /Subtype /Link /Rect [{:.2f} {:.2f} {:.2f} {:.2f}] /Border [0 0 0] "
             "/Dest [{} 0 R /XYZ null null null] >>",
             l.X1, l.Y1, l.X2, l.Y2, 6 + 2 * clampPage(l.Target, count));
      close();
    }
  }

  if (!items.empty()) {
    open(root);
    // Entries with kids start closed, so just the top level counts as visible.
    asmPut(out, "<< /Type /Outlines /First {} 0 R /Last {} 0 R /Count {} >>",
           items[top.front()].num, items[top.back()].num, top.size());
    close();
    for (const olItem& it : items) {
      open(it.num);
      asmPut(out, "<< /Title {} /Parent {} 0 R /Dest [{} 0 R /XYZ null null null]",
             pdfUTF16(it.title), it.parent, 6 + 2 * it.page);
      if (it.prev) asmPut(out, " /Prev {} 0 R", it.prev);
      if (it.next) asmPut(out, " /Next {} 0 R", it.next);
      if (it.first)
        asmPut(out, " /First {} 0 R /Last {} 0 R /Count {}", it.first, it.last, it.count);
      out += " >>";
      close();
    }
  }

  const size_t xref = out.size();
  // Readers find an entry by multiplying its number by 20, so each must be exactly 20 bytes long,
  // the blank before the line feed included.
  asmPut(out, "xref\n0 {}\n0000000000 65535 f \n", objects);
  for (size_t n = 1; n < objects; ++n) asmPut(out, "{:010d} 00000 n \n", offsets[n]);
  asmPut(out, "trailer\n<< /Size {} /Root 1 0 R /Info 5 0 R >>\nstartxref\n{}\n%%EOF\n", objects,
         xref);
  return out;
}

}  // namespace pelkar
