/*
 * Finds large base64 texts in a raw mail, takes them out decoded and puts the mail together again.
 * mbMimeSplit starts mbMimeScan on the whole message; the scan and mbMimeMultipart call each other
 * down the tree of parts, and mbMimeB64 decides which leaf bodies become spans. Spans are offsets
 * into the raw message, while the parts made from them are offsets into the skeleton. mbMimeSplit
 * reports success only after mbMimeJoin has given back the same bytes, and PutMail stores the
 * message whole otherwise.
 */
#include "m365backup/repository/mime_split.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/mail/mime.h"
#include "m365backup/repository/repo.h"

namespace pelkar {

namespace {

// Changes A to Z only and ignores the locale, so bytes of UTF-8 text in a header pass through as
// they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return lowerAscii(s.substr(0, prefix.size())) == lowerAscii(prefix);
}

}  // namespace

std::string mbB64Wrap(std::string_view bytes, int line, bool lf) {
  std::string enc = base64Encode(bytes);
  // An encoded length equal to `line` needs no break: 57 bytes give 76 characters and stay one
  // line at 76, while 58 bytes give 80, a line of 76 and one of 4.
  if (line < 1 || size_t(line) >= enc.size()) return enc;
  const std::string_view eol = lf ? "\n" : "\r\n";
  std::string out;
  out.reserve(enc.size() + (enc.size() / size_t(line) + 1) * eol.size());
  for (size_t i = 0; i < enc.size(); i += size_t(line)) {
    if (i > 0) out += eol;
    out.append(enc, i, size_t(line));
  }
  return out;
}

std::optional<mbHeaderBlock> mbHeaderEnd(std::string_view data) {
  if (data.starts_with("\n")) return mbHeaderBlock{{}, 1};
  if (data.starts_with("\r\n")) return mbHeaderBlock{{}, 2};
  // The first empty line, found in one pass: looking for either form apart read the whole
  // body of a part for the form it does not use, once for every part of a message.
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    // For "A: b\n\nX" the line feed is at 4: the header is the first 5 bytes and the body begins
    // at 6.
    if (nl + 1 < data.size() && data[nl + 1] == '\n')
      return mbHeaderBlock{data.substr(0, nl + 1), nl + 2};
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') {
      return mbHeaderBlock{data.substr(0, nl + 1), nl + 3};
    }
  }
  return std::nullopt;
}

std::string mbHeaderVal(std::string_view header, std::string_view name) {
  std::string text;
  text.reserve(header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    // Only a CR directly before a line feed is dropped, so both line end forms read alike below; a
    // lone CR stays in the value.
    if (header[i] == '\r' && i + 1 < header.size() && header[i + 1] == '\n') continue;
    text += header[i];
  }
  // The colon is part of the key, so a longer header name that merely begins with `name` does not
  // match.
  const std::string key = std::string(name) + ":";
  std::string_view rest = text;
  bool found = false;
  std::string value;
  while (!rest.empty() || !found) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!found) {
      if (startsWithFold(line, key)) {
        found = true;
        value = std::string(line.substr(key.size()));
      }
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A folded line is joined with one space whatever its indent: "multipart/mixed;" and
      // "\tboundary=x" become "multipart/mixed; boundary=x".
      value += " ";
      value += trimBlanks(line);
    } else {
      break;
    }
    // This ends the search for a missing header: the loop condition stays true while nothing is
    // found, even with `rest` empty.
    if (nl == std::string_view::npos) break;
  }
  return std::string(trimBlanks(value));
}

std::optional<mbMimeSpan> mbMimeB64(std::string_view msg, size_t begin, size_t end) {
  std::string_view text = msg.substr(begin, end - begin);
  // Trailing blanks and line ends are left outside the span, so they remain in the skeleton and
  // come back unchanged.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  // A cheap test before any decoding: 2048 bytes encode to 2732 characters, so it turns away
  // nothing that the limit on the decoded size would accept.
  if (text.size() < kMbMimeMinText) return std::nullopt;
  mbMimeSpan span;
  span.start = begin;
  span.end = begin + text.size();
  const size_t nl = text.find('\n');
  bool crlf = false;
  if (nl != std::string_view::npos) {
    // The first line sets the layout for the whole text: with its line feed at 77 and a CR at 76,
    // the length is 76 and the line end CRLF. Without a line feed, `line` stays 0, which mbB64Wrap
    // writes as one line.
    crlf = nl > 0 && text[nl - 1] == '\r';
    const size_t len = crlf ? nl - 1 : nl;
    if (len == 0 || len % 4 != 0 || len > size_t(INT32_MAX)) return std::nullopt;
    span.line = int(len);
    span.lf = !crlf;
  }
  // The lines joined a line at a time: a stray break is caught below, and a layout that the
  // wrapping would not give back fails the comparison at the end.
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const size_t br = rest.find('\n');
    std::string_view line = rest.substr(0, br);
    if (crlf && line.ends_with('\r')) line.remove_suffix(1);
    joined.append(line);
    rest = br == std::string_view::npos ? std::string_view() : rest.substr(br + 1);
  }
  // base64Decode would pass over line breaks; a stray one is no base64 text here.
  if (joined.find('\r') != std::string::npos || joined.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  auto dec = base64Decode(joined);
  if (!dec || dec->size() < kMbMimeMinDecoded) return std::nullopt;
  // Decoding alone is not enough: lines of uneven length or mixed line ends may decode well, yet
  // Line and LF could not reproduce them. Such a text stays in the skeleton.
  if (mbB64Wrap(*dec, span.line, span.lf) != text) return std::nullopt;
  span.dec = std::move(*dec);
  return span;
}

void mbMimeMultipart(std::string_view msg, size_t begin, size_t end, std::string_view boundary,
                     int depth, std::vector<mbMimeSpan>& out) {
  const std::string delim = "--" + std::string(boundary);
  // Cut at the end only, so positions found here are also positions in `msg`.
  const std::string_view body = msg.substr(0, end);
  std::vector<size_t> at;
  for (size_t pos = body.find(delim, begin); pos != std::string_view::npos;
       pos = body.find(delim, pos + 1)) {
    if (pos == begin || body[pos - 1] == '\n') at.push_back(pos);
  }
  // A part needs a delimiter after it; text behind the last one found is not scanned and stays in
  // the skeleton.
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    const size_t after = at[i] + delim.size();
    const size_t nl = body.find('\n', after);
    if (nl == std::string_view::npos) return;
    if (body.substr(after, 2) == "--") return;
    const size_t partBegin = nl + 1;
    size_t partEnd = at[i + 1] - 1;  // the line feed before the next delimiter
    if (partEnd > partBegin && body[partEnd - 1] == '\r') --partEnd;
    // Two delimiter lines in a row put partEnd one below partBegin; there is nothing to scan then.
    if (partEnd > partBegin) mbMimeScan(msg, partBegin, partEnd, depth + 1, out);
  }
}

void mbMimeScan(std::string_view msg, size_t begin, size_t end, int depth,
                std::vector<mbMimeSpan>& out) {
  if (depth > kMbMimeMaxDepth || begin >= end) return;
  auto head = mbHeaderEnd(msg.substr(begin, end - begin));
  if (!head) return;
  // mbHeaderEnd counts from the start of this part, so `begin` is added to get a position in the
  // message.
  const size_t body = begin + head->body;
  std::string type;
  std::string boundary;
  if (auto mt = mimeMediaType(mbHeaderVal(head->header, "Content-Type"))) {
    type = mt->type;
    if (auto it = mt->params.find("boundary"); it != mt->params.end()) boundary = it->second;
  }
  const std::string cte = lowerAscii(mbHeaderVal(head->header, "Content-Transfer-Encoding"));
  if (type.starts_with("multipart/") && !boundary.empty()) {
    mbMimeMultipart(msg, body, end, boundary, depth, out);
  } else if (type == "message/rfc822" &&
             (cte.empty() || cte == "7bit" || cte == "8bit" || cte == "binary")) {
    // The attached message lies here in plain form, so its own parts can be scanned in place. One
    // that is itself base64 encoded goes to the branch below and is taken out as plain bytes.
    mbMimeScan(msg, body, end, depth + 1, out);
  } else if (cte == "base64" && body < end) {
    if (auto span = mbMimeB64(msg, body, end)) out.push_back(std::move(*span));
  }
}

mbMimeSplitResult mbMimeSplit(std::string_view raw) {
  mbMimeSplitResult r;
  if (raw.size() > kMbMimeMaxSplit) return r;
  std::vector<mbMimeSpan> spans;
  mbMimeScan(raw, 0, raw.size(), 0, spans);
  if (spans.empty()) return r;
  size_t pos = 0;
  for (mbMimeSpan& s : spans) {
    // Spans must ascend without overlap; otherwise the unsigned subtraction below would wrap
    // around.
    if (s.start < pos) return mbMimeSplitResult{};
    r.skeleton.append(raw.substr(pos, s.start - pos));
    mbMimePart p;
    // The offset counts skeleton bytes, not message bytes: spans [100, 5100) and [5300, 9000) get
    // Off 100 and 300, as only the 200 bytes between them are added.
    p.Off = int64_t(r.skeleton.size());
    p.N = int64_t(s.dec.size());
    p.Line = s.line;
    p.LF = s.lf;
    r.parts.push_back(std::move(p));
    r.decoded.push_back(std::move(s.dec));
    pos = s.end;
  }
  r.skeleton.append(raw.substr(pos));
  try {
    if (mbMimeJoin(r.skeleton, r.parts, r.decoded) != raw) return mbMimeSplitResult{};
  } catch (const Error&) {
    return mbMimeSplitResult{};
  }
  r.ok = true;
  return r;
}

std::string mbMimeJoin(std::string_view skeleton, const std::vector<mbMimePart>& parts,
                       const std::vector<std::string>& decoded) {
  if (parts.size() != decoded.size()) throw Error("Anhänge unvollständig");
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const mbMimePart& p = parts[i];
    // Checked before the casts and the substr: a negative or descending Off would wrap around.
    // Equal offsets are allowed, for parts with nothing between them.
    if (p.Off < int64_t(pos) || p.Off > int64_t(skeleton.size()) ||
        p.N != int64_t(decoded[i].size())) {
      throw Error("Gerüst der Nachricht beschädigt");
    }
    out.append(skeleton.substr(pos, size_t(p.Off) - pos));
    out += mbB64Wrap(decoded[i], p.Line, p.LF);
    pos = size_t(p.Off);
  }
  out.append(skeleton.substr(pos));
  return out;
}

// The caller's `chunks` and `parts` are assigned only after every put has returned, so an
// exception leaves both as they were. Empty `parts` mean that `chunks` hold the whole message.
void mbRepo::PutMail(const CancelCtx& ctx, std::string_view raw, std::vector<std::string>& chunks,
                     std::vector<mbMimePart>& parts) {
  mbMimeSplitResult split = mbMimeSplit(raw);
  if (!split.ok) {
    std::vector<std::string> whole = mbPutChunked(ctx, raw);
    chunks = std::move(whole);
    parts.clear();
    return;
  }
  std::vector<std::string> skeleton = mbPutChunked(ctx, split.skeleton);
  for (size_t i = 0; i < split.parts.size(); ++i) {
    // Each attachment is chunked by itself from its decoded bytes, so neither the mail around it
    // nor its line length affects what is put.
    split.parts[i].Chunks = mbPutChunked(ctx, split.decoded[i]);
  }
  chunks = std::move(skeleton);
  parts = std::move(split.parts);
}

}  // namespace pelkar
