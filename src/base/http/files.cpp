/*
 * Answers requests for content held in memory or in a file on disk, with preconditions, byte
 * ranges and download headers, and keeps the set of named files that a Handler serves by path. The
 * serving functions meet in serveRanged, which settles the preconditions, then the type, then the
 * range, and calls its sender only when a body is due. Headers set beforehand, such as ETag,
 * Content-Type and Content-Encoding, steer these steps. FileSet holds full names in sorted order,
 * and its folders exist only as prefixes of those names.
 */
#include "base/http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace pelkar {

namespace {

using TimePoint = FileSet::TimePoint;

// The epoch itself stands for "no modification time": no Last-Modified is sent then and the date
// conditions do not apply.
bool isZeroTime(TimePoint t) {
  return t.time_since_epoch().count() == 0;
}

std::string_view trimBlanks(std::string_view s) {
  return trim(s, " \t");
}

// Accepts relative names such as "a/b.txt". An empty element fails, so "/a", "a/" and "a//b" are
// refused along with "." and "..".
bool validName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    std::string_view elem =
        name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// ---- conditional requests, as RFC 7232 section 6 orders them ----

enum class Cond { none, yes, no };

// The next entity tag of a list ("W/\"x\"" or "\"x\"") and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The tag comes back with its quotes and its "W/": from W/"x", "y" the pair is W/"x" and the
  // rest beginning at the comma. Anything malformed gives two empty views.
  s = trimBlanks(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // A "W/" found above means at least two characters, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag fails even against itself, and so does an empty one, so a response without an ETag
// matches nothing here.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Only the "W/" mark is ignored: W/"x" matches "x".
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list: "*" or a tag for which `matches` holds.
template <class Match>
Cond checkETagList(std::string_view list, Match matches) {
  while (true) {
    list = trimBlanks(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" holds without asking `matches`, so also when the response has no ETag.
    if (list[0] == '*') return Cond::yes;
    auto [etag, rest] = scanETag(list);
    // A malformed tag ends the walk, and tags behind it are not looked at: in "a", b, "c" only "a"
    // is compared.
    if (etag.empty()) break;
    if (matches(etag)) return Cond::yes;
    list = rest;
  }
  return Cond::no;
}

std::chrono::seconds unixSeconds(TimePoint t) {
  // Rounds down before 1970 as well: 1.9 s becomes 1, and -0.5 s becomes -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
}

Cond checkIfUnmodifiedSince(const Request& r, TimePoint modTime) {
  std::string ius = r.header("If-Unmodified-Since");
  // A missing header, an unknown modification time and, below, an unreadable date all count as no
  // condition rather than a failed one.
  if (ius.empty() || isZeroTime(modTime)) return Cond::none;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::none;
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, TimePoint modTime) {
  // The condition only concerns reads; for other methods the header is ignored.
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::none;
  std::string ims = r.header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modTime)) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  // "Last-Modified" carries whole seconds, so the comparison does too.
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::no : Cond::yes;
}

// Decides whether a Range header still applies. Cond::no means that the client's partial copy may
// be of other content, so that it gets the whole again.
Cond checkIfRange(ResponseWriter& w, const Request& r, TimePoint modTime) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::none;
  std::string ir = r.header("If-Range");
  if (ir.empty()) return Cond::none;
  auto [etag, rest] = scanETag(ir);
  // The value is a tag if it scans as one, otherwise a date. The tag is compared with the ETag
  // already set on the response, and a weak one does not keep the range.
  if (!etag.empty()) return etagStrongMatch(etag, w.header().get("ETag")) ? Cond::yes : Cond::no;
  if (isZeroTime(modTime)) return Cond::no;
  auto t = parseHttpDate(ir);
  // The date has to be the same second, not merely a later one, and an unreadable date drops the
  // range too.
  return t && unixSeconds(*t) == unixSeconds(modTime) ? Cond::yes : Cond::no;
}

// The headers have to be changed before writeHeader. Last-Modified stays only when there is no
// ETag for the client to compare next time.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("ETag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

// Answers the request when a precondition decides it; else returns the Range header
// that still applies ("" when none).
std::optional<std::string> checkPreconditions(ResponseWriter& w, const Request& r,
                                              TimePoint modTime) {
  // The handler must have set its ETag by now. Without one, an If-Match that lists tags ends in
  // 412, while "*" passes.
  std::string etag = w.header().get("ETag");
  Cond ch = Cond::none;
  if (std::string im = r.header("If-Match"); !im.empty()) {
    ch = checkETagList(im, [&](std::string_view t) { return etagStrongMatch(t, etag); });
  } else {
    // Only reached without If-Match, which takes precedence over the date.
    ch = checkIfUnmodifiedSince(r, modTime);
  }
  if (ch == Cond::no) {
    w.writeHeader(412);
    return std::nullopt;
  }
  Cond inm = Cond::none;
  if (std::string v = r.header("If-None-Match"); !v.empty()) {
    // A listed tag that matches makes the condition false.
    inm = checkETagList(v, [&](std::string_view t) { return etagWeakMatch(t, etag); }) == Cond::yes
              ? Cond::no
              : Cond::yes;
  }
  if (inm == Cond::no) {
    // A match tells a reader that its copy is still good (304); any other method is refused with
    // 412, as its condition failed.
    if (r.method() == "GET" || r.method() == "HEAD") {
      writeNotModified(w);
    } else {
      w.writeHeader(412);
    }
    return std::nullopt;
  }
  // Needs Cond::none: once If-None-Match was sent and nothing matched, the date must not turn the
  // answer back into a 304.
  if (inm == Cond::none && checkIfModifiedSince(r, modTime) == Cond::no) {
    writeNotModified(w);
    return std::nullopt;
  }
  std::string range = r.header("Range");
  // Only Cond::no drops the range; a request without If-Range gives Cond::none and keeps it.
  if (!range.empty() && checkIfRange(w, r, modTime) == Cond::no) range.clear();
  return range;
}

// ---- byte ranges ----

struct ByteRange {
  uint64_t start = 0, length = 0;
};

enum class RangeResult { ok, invalid, noOverlap };

bool parseUint(std::string_view s, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. `out` is left alone on failure.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Turns the header into start and length within `size`. For 1000 bytes, "bytes=0-99" gives 0 and
// 100, "bytes=-200" gives 800 and 200, and "bytes=900-5000" is cut to 900 and 100.
RangeResult parseRange(std::string_view s, uint64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::invalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    // Without a further comma this takes all that is left. Empty elements, as in "0-1,,5-6", are
    // skipped.
    std::string_view ra = trimBlanks(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      std::string_view first = trimBlanks(ra.substr(0, dash));
      std::string_view last = trimBlanks(ra.substr(dash + 1));
      ByteRange br;
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (!parseUint(last, b)) return RangeResult::invalid;
        if (b == 0) {
          noOverlap = true;
        } else {
          // Asking for more than there is means the whole content, and the cut keeps the next
          // subtraction from wrapping.
          b = std::min(b, size);
          br.start = size - b;
          br.length = b;
          ranges.push_back(br);
        }
      } else {
        if (!parseUint(first, a)) return RangeResult::invalid;
        // A range that starts behind the end is left out, but does not spoil the others.
        if (a >= size) {
          noOverlap = true;
        } else {
          br.start = a;
          if (last.empty()) {
            br.length = size - a;
          } else {
            if (!parseUint(last, b) || a > b) return RangeResult::invalid;
            // The last position is inclusive, hence the + 1 below. `size` is at least 1 here
            // because a < size.
            b = std::min(b, size - 1);
            br.length = b - a + 1;
          }
          ranges.push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // For 1000 bytes, "bytes=2000-" alone ends here, while "bytes=2000-,0-9" is ok with one range.
  // Ok with no ranges at all is possible too ("bytes="), and the caller then sends everything.
  if (noOverlap && ranges.empty()) return RangeResult::noOverlap;
  return RangeResult::ok;
}

std::string sniffType(std::string_view data) {
  // Without a known extension: text unless the first bytes hold binary control characters.
  for (unsigned char c : data.substr(0, 512)) {
    // Tab, line feed, form feed, carriage return and escape pass as text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

using Sender = std::function<void(uint64_t offset, uint64_t length)>;

// The common part of serveContent and the file download. `prefix` gives the first bytes
// for sniffing when the extension is unknown.
void serveRanged(ResponseWriter& w, const Request& r, std::string_view name, uint64_t size,
                 TimePoint modTime, std::string_view prefix, const Sender& send) {
  // Set before the preconditions, because a 304 without an ETag carries this header.
  if (!isZeroTime(modTime)) w.header().set("Last-Modified", formatHttpDate(modTime));
  auto range = checkPreconditions(w, r, modTime);
  // The answer, 304 or 412, has already been written.
  if (!range) return;
  if (!w.header().has("Content-Type")) {
    std::string type = mimeTypeByExtension(name);
    w.header().set("Content-Type", type.empty() ? sniffType(prefix) : type);
  }
  int status = 200;
  uint64_t offset = 0, length = size;
  if (!range->empty()) {
    std::vector<ByteRange> ranges;
    switch (parseRange(*range, size, ranges)) {
      case RangeResult::ok:
        break;
      case RangeResult::noOverlap:
        // Some clients put a Range on every request; an empty file is simply sent.
        if (size == 0) break;
        w.header().set("Content-Range", fmt::format("bytes */{}", size));
        httpError(w, "Der angeforderte Bereich liegt außerhalb der Datei", 416);
        return;
      case RangeResult::invalid:
        httpError(w, "Ungültige Bereichsangabe", 416);
        return;
    }
    uint64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // Several ranges are answered with the whole content, which HTTP allows; one range
    // that asks for more than the file is treated the same.
    if (ranges.size() == 1 && total <= size) {
      // For "bytes=900-" of 1000 bytes this gives status 206, "bytes 900-999/1000" and a
      // Content-Length of 100.
      offset = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      w.header().set("Content-Range",
                     fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
  }
  w.header().set("Accept-Ranges", "bytes");
  // When the caller has set a Content-Encoding, no length is declared here.
  if (w.header().get("Content-Encoding").empty()) {
    w.header().set("Content-Length", std::to_string(length));
  }
  w.writeHeader(status);
  // HEAD gets the same status and headers as GET, including the length, but the sender is not
  // called.
  if (r.method() != "HEAD" && length > 0) send(offset, length);
}

void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  // A name may hold backslashes, which browsers read as slashes: "\\host/" would lead
  // to another host.
  std::string escaped;
  for (char c : location) {
    if (c == '\\') {
      escaped += "%5C";
    } else {
      escaped += c;
    }
  }
  location = std::move(escaped);
  // The query survives the redirect: "./" with the query "a=1" becomes "./?a=1".
  if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
  w.header().set("Location", location);
  w.writeHeader(301);
}

void dirList(ResponseWriter& w, const FileSet& files, std::string_view dir) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : files.list(dir)) {
    std::string href = escapePath(name);
    // A first segment with a colon would read as a URL scheme.
    size_t colon = href.find(':');
    // Without any slash, find gives npos, which is larger than every position, so "a:b.txt"
    // becomes "./a:b.txt" as well.
    if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
    out += fmt::format("<a href=\"{}\">{}</a>\n", href, htmlEscape(name));
  }
  out += "</pre>\n";
  w.write(out);
}

// A type that the caller has set stays. Otherwise one is always set here, so that serveRanged does
// not sniff the content of downloads.
void setDownloadHeaders(ResponseWriter& w, std::string_view downloadName) {
  if (!w.header().has("Content-Type")) {
    std::string type = mimeTypeByExtension(downloadName);
    w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  w.header().set("Content-Disposition", contentDisposition(downloadName));
}

}  // namespace

// ---- downloads ----

namespace {

// Characters that could end the quoted name, break the header or name another folder.
bool unsafeInFileName(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == '"' || r == '\\' || r == '/' ||
         r == 0x2028 || r == 0x2029;
}

// RFC 5987 attr-char; everything else is percent-encoded.
bool attrChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

// Unsuitable bytes are dropped, not replaced: "a\r\nb" becomes "ab", so a value cannot start a
// header line of its own. Tabs go too, while bytes from 0x80 up stay.
std::string headerText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c >= 0x20 && c != 0x7f) out.push_back(char(c));
  }
  return out;
}

// Builds the name twice: `exact` in UTF-8, and `ascii` with one "_" for each character the plain
// form cannot carry. "Größe.pdf" gives filename="Gr__e.pdf" and
// filename*=UTF-8''Gr%C3%B6%C3%9Fe.pdf.
std::string contentDisposition(std::string_view fileName) {
  std::string exact, ascii;
  while (!fileName.empty()) {
    auto [r, n] = decodeRune(fileName);
    fileName.remove_prefix(n);
    // Replaced before both forms are built, so "a/b.txt" becomes "a_b.txt" in each of them and
    // needs no second form.
    if (unsafeInFileName(r)) r = '_';
    appendRune(exact, r);
    // Some browsers decode "%xx" even in the plain form.
    ascii += (r > 0x7E || r == '%') ? '_' : char(r);
  }
  std::string out = fmt::format("attachment; filename=\"{}\"", ascii);
  if (exact != ascii) {
    out += "; filename*=UTF-8''";
    for (unsigned char c : exact) {
      if (attrChar(c)) {
        out += char(c);
      } else {
        fmt::format_to(std::back_inserter(out), "%{:02X}", c);
      }
    }
  }
  return out;
}

// ---- FileSet ----

void FileSet::insert(std::string name, Entry entry) {
  if (!validName(name)) throw Error(fmt::format("ungültiger Dateiname {:?}", name));
  // isDir catches the new file "a" when "a/b" is already there; the loop below catches the
  // reverse. All checks come before the emplace, so a refused name leaves the set unchanged.
  if (files_.count(name) || isDir(name)) {
    throw Error(fmt::format("Datei {:?} ist bereits vorhanden", name));
  }
  // Visits each parent folder: for "a/b/c" first "a", then "a/b".
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (files_.count(std::string_view(name).substr(0, slash))) {
      throw Error(fmt::format("Datei {:?} liegt in einer Datei statt in einem Ordner", name));
    }
  }
  files_.emplace(std::move(name), std::move(entry));
}

void FileSet::add(std::string name, std::string data, TimePoint modTime) {
  // The File only views the bytes. Behind the shared pointer the string keeps its address while
  // the Entry is moved into the map; a string moved itself could leave the view dangling.
  auto owned = std::make_shared<const std::string>(std::move(data));
  Entry e{owned, File{*owned, modTime}};
  insert(std::move(name), std::move(e));
}

void FileSet::addStatic(std::string name, std::string_view data, TimePoint modTime) {
  // No owner: the bytes behind `data` have to outlive the set.
  insert(std::move(name), Entry{nullptr, File{data, modTime}});
}

const FileSet::File* FileSet::find(std::string_view name) const {
  auto it = files_.find(name);
  // The pointer leads into the set and must not be used after it is gone.
  return it == files_.end() ? nullptr : &it->second.file;
}

bool FileSet::isDir(std::string_view name) const {
  // The empty name is the root, a folder even when the set is empty.
  if (name.empty()) return true;
  std::string prefix = std::string(name) + "/";
  // The first name not below "docs/" starts with it if any name does, so one lookup is enough. The
  // slash keeps "docs2/x" from counting as part of "docs".
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Gives the direct children, folders with a trailing slash: "a/x", "a/y" and "b.txt" list as "a/"
// and "b.txt" at the root. An unknown folder gives an empty list.
std::vector<std::string> FileSet::list(std::string_view dir) const {
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  for (auto it = files_.lower_bound(prefix);
       it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    std::string entry(rest.substr(0, slash));
    bool folder = slash != std::string_view::npos;
    // Names below the same folder are neighbours in the sorted map, so comparing with the last
    // entry finds every repetition.
    if (!entries.empty() && entries.back().first == entry) continue;
    entries.emplace_back(std::move(entry), folder);
  }
  // The map's order is that of full names, where "a.txt" comes before "a/x" because "." sorts
  // before "/". As entries, "a" belongs before "a.txt".
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (auto& [name, folder] : entries) out.push_back(folder ? name + "/" : name);
  return out;
}

// ---- serving ----

std::string mimeTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // Only the last segment counts, so the dot in "v1.2/readme" is no extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot + 1))
    ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"bin", "application/octet-stream"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"exe", "application/octet-stream"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  auto it = kTypes.find(ext);
  // Empty for an unknown extension; callers choose their own fallback.
  return it == kTypes.end() ? std::string{} : it->second;
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content, TimePoint modTime) {
  serveRanged(w, r, name, content.size(), modTime, content, [&](uint64_t offset, uint64_t length) {
    // The casts lose nothing, since offset and length lie within content.size().
    w.write(content.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  });
}

void serveDownload(ResponseWriter& w, const Request& r, std::string_view downloadName,
                   std::string_view content, TimePoint modTime) {
  setDownloadHeaders(w, downloadName);
  serveContent(w, r, downloadName, content, modTime);
}

void serveFileDownload(ResponseWriter& w, const Request& r, const std::string& path,
                       std::string_view downloadName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, since building the message may change errno.
    int err = errno;
    throw Error(fmt::format("{} kann nicht geöffnet werden: {}", path, std::strerror(err)),
                std::error_code(err, std::generic_category()));
  }
  // Closes the descriptor on every way out, including the exceptions thrown below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the size and time belong to the file being sent
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    throw Error(fmt::format("{} kann nicht gelesen werden: {}", path, std::strerror(err)),
                std::error_code(err, std::generic_category()));
  }
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw Error(fmt::format("{} ist ein Ordner", path));
  auto modTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  setDownloadHeaders(w, downloadName);
  // Large files go out piecewise; the declared length keeps the answer unchunked.
  constexpr uint64_t kPiece = 256 * 1024;
  std::string buf;
  // The prefix can stay empty because setDownloadHeaders has already settled the type.
  serveRanged(w, r, downloadName, static_cast<uint64_t>(st.st_size), modTime, {},
              [&](uint64_t offset, uint64_t length) {
                // The server sends from the file itself where it can, holding no thread
                // for a client that reads slowly or not at all.
                if (w.sendFile(fd, offset, length)) return;
                while (length > 0) {
                  // A file of 600 KiB goes out as 256, 256 and 88 KiB, with a flush after the
                  // first two.
                  size_t n = static_cast<size_t>(std::min(length, kPiece));
                  buf.resize(n);
                  ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(offset));
                  if (got < 0 && errno == EINTR) continue;
                  // A file that shrank or fails now ends the answer short; the server then
                  // closes the connection, so the client notices.
                  if (got <= 0) return;
                  if (!w.write(std::string_view(buf.data(), static_cast<size_t>(got)))) return;
                  // Advances by what was read, not by what was asked for, so a short read just
                  // leads to another round.
                  offset += static_cast<uint64_t>(got);
                  length -= static_cast<uint64_t>(got);
                  if (length > 0 && !w.flush()) return;
                }
              });
}

Handler fileServer(std::shared_ptr<const FileSet> files) {
  // The handler shares ownership of the set, which keeps the views it serves from valid.
  return [files = std::move(files)](ResponseWriter& w, Request& r) {
    std::string upath = r.path();
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    constexpr std::string_view kIndex = "/index.html";
    // "/docs/index.html" redirects to "./", which a browser resolves to "/docs/", so the page has
    // a single address. This comes before the lookup, whether or not such a file exists.
    if (upath.size() >= kIndex.size() &&
        upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      localRedirect(w, r, "./");
      return;
    }
    std::string name = cleanPath(upath);
    // Names in the set have no leading slash, and the root is the empty name.
    std::string rel = name == "/" ? "" : name.substr(1);
    const FileSet::File* file = files->find(rel);
    bool dir = !file && files->isDir(rel);
    if (!file && !dir) {
      notFound(w);
      return;
    }
    // Relative links resolve against the last slash. At "/docs" a link to "x" would lead to "/x",
    // so the folder's address has to end in one.
    if (dir && upath.back() != '/') {
      localRedirect(w, r, baseName(upath) + "/");
      return;
    }
    if (!dir && upath.back() == '/') {
      std::string base = baseName(upath);
      if (base == "/" || base == ".") base.clear();
      // From "/a.txt/" the relative "../a.txt" resolves to "/a.txt".
      localRedirect(w, r, "../" + base);
      return;
    }
    if (dir) {
      std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      // A folder's own index page goes before the generated listing; the fixed name gives it the
      // HTML type.
      if (const FileSet::File* page = files->find(index)) {
        serveContent(w, r, "index.html", page->data, page->modTime);
      } else {
        dirList(w, *files, rel);
      }
      return;
    }
    // The name only serves to choose the Content-Type.
    serveContent(w, r, baseName(rel), file->data, file->modTime);
  };
}

}  // namespace pelkar
