#include "base/mail/mime.h"

#include <gmime/gmime.h>
#include <string.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace pelkar {

namespace {

bool isWsp(char c) {
  return c == ' ' || c == '\t';
}

// One line of `data` from `pos`, without its line end; `pos` moves past the line end.
std::string_view nextLine(std::string_view data, size_t& pos) {
  const size_t nl = data.find('\n', pos);
  std::string_view line = data.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
  pos = nl == std::string_view::npos ? data.size() : nl + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The header block from `pos` up to and including the empty line that ends it; `pos` ends on
// the first byte of the body. Throws Error on a malformed line.
MimeHeaders readHeaders(std::string_view data, size_t& pos) {
  MimeHeaders out;
  while (pos < data.size()) {
    const std::string_view line = nextLine(data, pos);
    if (line.empty()) return out;
    if (isWsp(line.front())) {
      if (out.empty()) {
        throw Error("Kopfbereich beginnt mit einer Fortsetzungszeile");
      }
      const std::string_view more = trimSpace(line);
      if (!more.empty()) {
        if (!out.back().value.empty()) out.back().value += ' ';
        out.back().value += more;
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw Error("fehlerhafte Kopfzeile: " + std::string(line.substr(0, 60)));
    }
    // A field name that breaks the grammar (a blank before the colon) is kept as written:
    // the readers of a damaged message look up the names they know and skip the rest.
    out.push_back(MimeHeader{std::string(line.substr(0, colon)),
                             std::string(trimSpace(line.substr(colon + 1)))});
  }
  return out;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) appendRune(out, char32_t(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> convertCharset(std::string_view charset, std::string_view bytes,
                                          const MimeCharsetHook& hook) {
  const std::string cs = toLower(charset);
  if (cs == "utf-8") return std::string(bytes);
  if (cs == "us-ascii") {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        appendRune(out, 0xFFFD);
      }
    }
    return out;
  }
  if (cs == "iso-8859-1") return latin1ToUtf8(bytes);
  if (hook) return hook(cs, bytes);
  return std::nullopt;
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One encoded word "=?charset?enc?text?=" at the start of `s`: its length, or 0 when `s`
// does not begin with a well-formed word.
size_t encodedWordLength(std::string_view s) {
  if (!s.starts_with("=?")) return 0;
  const size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 == 2) return 0;
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return 0;
  const char enc = s[q1 + 1];
  if (enc != 'b' && enc != 'B' && enc != 'q' && enc != 'Q') return 0;
  const size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return 0;
  const std::string_view payload = s.substr(q1 + 3, end - q1 - 3);
  if (payload.find_first_of(" \t") != std::string_view::npos) return 0;
  return end + 2;
}

std::optional<std::string> decodeWord(std::string_view word, const MimeCharsetHook& hook) {
  const size_t q1 = word.find('?', 2);
  std::string_view charset = word.substr(2, q1 - 2);
  // An RFC 2231 language suffix ("utf-8*de") names no other set.
  charset = charset.substr(0, charset.find('*'));
  const char enc = word[q1 + 1];
  const std::string_view payload = word.substr(q1 + 3, word.size() - q1 - 5);
  std::optional<std::string> bytes =
      (enc == 'b' || enc == 'B') ? base64Decode(payload) : decodeQ(payload);
  if (!bytes) return std::nullopt;
  return convertCharset(charset, *bytes, hook);
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A cursor over an address-list header.
class AddrReader {
 public:
  AddrReader(std::string_view s, const MimeCharsetHook& hook) : s_(s), hook_(hook) {}

  bool list(std::vector<MimeAddress>& out) {
    for (;;) {
      if (!skipCfws()) return false;
      if (end()) return !out.empty();
      if (!entry(out)) return false;
      if (!skipCfws()) return false;
      if (end()) return true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

 private:
  bool end() const { return i_ >= s_.size(); }

  bool skipCfws() {
    for (;;) {
      while (!end() && (isWsp(s_[i_]) || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (end() || s_[i_] != '(') return true;
      int depth = 0;
      while (!end()) {
        const char c = s_[i_++];
        if (c == '\\') {
          if (end()) return false;
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return false;
    }
  }

  bool quoted(std::string& out) {
    ++i_;  // the opening quote
    while (!end()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (end()) return false;
        out.push_back(s_[i_++]);
      } else {
        out.push_back(c);
      }
    }
    return false;
  }

  bool atom(std::string& out, bool dots) {
    const size_t start = i_;
    while (!end() && (isAtext(s_[i_]) || (dots && s_[i_] == '.'))) ++i_;
    out.append(s_.substr(start, i_ - start));
    return i_ > start;
  }

  static bool dotAtomOk(std::string_view a) {
    return !a.empty() && a.front() != '.' && a.back() != '.' && a.find("..") == std::string::npos;
  }

  // local-part "@" domain, no surrounding white space.
  bool addrSpec(std::string& out) {
    std::string local;
    if (!end() && s_[i_] == '"') {
      std::string q;
      if (!quoted(q)) return false;
      local = "\"" + q + "\"";
    } else if (!atom(local, true) || !dotAtomOk(local)) {
      return false;
    }
    if (end() || s_[i_] != '@') return false;
    ++i_;
    std::string domain;
    if (!end() && s_[i_] == '[') {
      const size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) return false;
      domain = std::string(s_.substr(i_, close + 1 - i_));
      i_ = close + 1;
    } else if (!atom(domain, true) || !dotAtomOk(domain)) {
      return false;
    }
    out = local + "@" + domain;
    return true;
  }

  bool angle(std::string& addr) {
    ++i_;  // "<"
    if (!skipCfws() || !addrSpec(addr) || !skipCfws()) return false;
    if (end() || s_[i_] != '>') return false;
    ++i_;
    return true;
  }

  // A display name: atoms (with dots, as older mailers write them) and quoted strings.
  bool phrase(std::string& out) {
    std::vector<std::string> words;
    for (;;) {
      if (!skipCfws()) return false;
      if (end()) break;
      std::string w;
      if (s_[i_] == '"') {
        if (!quoted(w)) return false;
      } else if (!atom(w, true)) {
        break;
      }
      words.push_back(std::move(w));
    }
    if (words.empty()) return false;
    std::string joined;
    for (const std::string& w : words) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    std::optional<std::string> decoded = mimeDecodeWords(joined, hook_);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  }

  bool mailbox(std::vector<MimeAddress>& out) {
    if (!end() && s_[i_] == '<') {
      MimeAddress a;
      if (!angle(a.address)) return false;
      out.push_back(std::move(a));
      return true;
    }
    const size_t start = i_;
    std::string addr;
    if (addrSpec(addr)) {
      const size_t after = i_;
      if (!skipCfws()) return false;
      if (end() || s_[i_] == ',' || s_[i_] == ';') {
        out.push_back(MimeAddress{"", std::move(addr)});
        return true;
      }
      i_ = after;
    }
    i_ = start;
    MimeAddress a;
    if (!phrase(a.name)) return false;
    if (end() || s_[i_] != '<') return false;
    if (!angle(a.address)) return false;
    out.push_back(std::move(a));
    return true;
  }

  // A mailbox, or a group "name: mailbox, ...;" whose members join the list.
  bool entry(std::vector<MimeAddress>& out) {
    const size_t start = i_;
    std::string name;
    if (!(s_[i_] == '<') && phrase(name) && !end() && s_[i_] == ':') {
      ++i_;
      for (;;) {
        if (!skipCfws() || end()) return false;
        if (s_[i_] == ';') {
          ++i_;
          return true;
        }
        if (!mailbox(out) || !skipCfws() || end()) return false;
        if (s_[i_] == ',') ++i_;
      }
    }
    i_ = start;
    return mailbox(out);
  }

  std::string_view s_;
  const MimeCharsetHook& hook_;
  size_t i_ = 0;
};

// "name=value" pairs after the media type; false on a malformed part.
bool readParams(std::string_view v, std::map<std::string, std::string>& raw) {
  for (;;) {
    v = trimSpace(v);
    if (v.empty()) return true;
    if (v.front() != ';') return false;
    v.remove_prefix(1);
    v = trimSpace(v);
    if (v.empty()) return true;  // a trailing ";"
    size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) ++n;
    if (n == 0) return false;
    std::string name = toLower(v.substr(0, n));
    v.remove_prefix(n);
    v = trimSpace(v);
    if (v.empty() || v.front() != '=') return false;
    v.remove_prefix(1);
    v = trimSpace(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool closed = false;
      while (i < v.size()) {
        const char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size()) {
          value.push_back(v[i++]);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return false;
      v.remove_prefix(i);
    } else {
      size_t m = 0;
      while (m < v.size() && isTokenChar(v[m])) ++m;
      if (m == 0) return false;
      value = std::string(v.substr(0, m));
      v.remove_prefix(m);
    }
    if (!raw.emplace(std::move(name), std::move(value)).second) return false;
  }
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// An RFC 2231 extended value "charset'language'pct-encoded" (or, for later continuations, the
// encoded text alone).
std::optional<std::string> extendedValue(std::string_view v, bool first) {
  if (!first) return percentDecode(v);
  const size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> bytes = percentDecode(v.substr(b + 1));
  if (!bytes) return std::nullopt;
  return convertCharset(v.substr(0, a), *bytes, {});
}

// Joins RFC 2231 continuations ("name*0", "name*1*", ...) and extended values ("name*").
std::map<std::string, std::string> joinParams(const std::map<std::string, std::string>& raw) {
  std::map<std::string, std::string> out;
  std::map<std::string, bool> continued;
  for (const auto& [k, v] : raw) {
    const size_t star = k.find('*');
    if (star == std::string::npos) {
      out.emplace(k, v);
      continue;
    }
    const std::string base = k.substr(0, star);
    if (k.size() == star + 1) {
      if (auto d = extendedValue(v, true)) out[base] = *d;
      continue;
    }
    continued[base] = true;
  }
  for (const auto& [base, unused] : continued) {
    (void)unused;
    std::string value;
    bool any = false;
    for (int n = 0;; ++n) {
      const std::string plain = base + "*" + std::to_string(n);
      if (const auto it = raw.find(plain); it != raw.end()) {
        value += it->second;
      } else if (const auto ext = raw.find(plain + "*"); ext != raw.end()) {
        const auto d = extendedValue(ext->second, n == 0);
        if (!d) break;
        value += *d;
      } else {
        break;
      }
      any = true;
    }
    if (any) out[base] = value;
  }
  return out;
}

// The delimiter lines of one multipart body. Only a line that begins with "--" and the
// boundary can be one, so the search jumps from one such line start to the next instead of
// reading every line: an attachment of megabytes holds tens of thousands of lines, none of
// them a candidate.
class DelimiterFinder {
 public:
  explicit DelimiterFinder(std::string_view boundary) : lineDash_("\n--" + std::string(boundary)) {}

  // The start of the first delimiter line at or after `pos`, which is a line start; `pos`
  // moves past that line and `closing` tells whether it ends the body. npos when there is
  // none, `pos` then unchanged.
  size_t next(std::string_view data, size_t& pos, bool& closing) const {
    const std::string_view dash = std::string_view(lineDash_).substr(1);
    size_t at = pos;
    if (!data.substr(at).starts_with(dash)) at = following(data, at);
    while (at != std::string_view::npos) {
      size_t after = at;
      if (isDelimiter(nextLine(data, after), dash, closing)) {
        pos = after;
        return at;
      }
      at = following(data, at);
    }
    return std::string_view::npos;
  }

 private:
  // The start of the next line after `from` that begins with "--" and the boundary. The scan
  // looks for the dash, not the line feed: a base64 body has a line feed every 78 bytes and
  // no dash at all, and memchr passes over it several times faster than memmem of the
  // whole line start.
  size_t following(std::string_view data, size_t from) const {
    const std::string_view dash = std::string_view(lineDash_).substr(1);
    for (size_t at = from + 1; at < data.size();) {
      const void* hit = memchr(data.data() + at, '-', data.size() - at);
      if (hit == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
      if (data[at - 1] == '\n' && data.substr(at).starts_with(dash)) return at;
      ++at;
    }
    return std::string_view::npos;
  }

  static bool isDelimiter(std::string_view line, std::string_view dash, bool& closing) {
    if (!line.starts_with(dash)) return false;
    std::string_view rest = line.substr(dash.size());
    closing = rest.starts_with("--");
    if (closing) rest.remove_prefix(2);
    // Transport padding after the delimiter is allowed; anything else is text.
    for (const char c : rest) {
      if (!isWsp(c)) return false;
    }
    return true;
  }

  std::string lineDash_;  // a line feed, "--" and the boundary
};

}  // namespace

std::string mimeHeader(const MimeHeaders& headers, std::string_view name) {
  for (const MimeHeader& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

MimeEntityView mimeReadMessageView(std::string_view bytes) {
  if (bytes.empty()) throw Error("leere Nachricht, keine Kopfzeilen");
  size_t pos = 0;
  MimeEntityView m;
  m.headers = readHeaders(bytes, pos);
  m.body = bytes.substr(pos);
  return m;
}

MimeEntity mimeReadMessage(std::string_view bytes) {
  MimeEntityView m = mimeReadMessageView(bytes);
  return MimeEntity{std::move(m.headers), std::string(m.body)};
}

std::optional<std::string> mimeDecodeWords(std::string_view text, const MimeCharsetHook& hook) {
  std::string out;
  size_t i = 0;
  bool lastWasWord = false;
  std::string pendingSpace;
  while (i < text.size()) {
    const size_t len = encodedWordLength(text.substr(i));
    if (len > 0) {
      const std::optional<std::string> d = decodeWord(text.substr(i, len), hook);
      if (!d) return std::nullopt;
      // White space between two encoded words belongs to neither.
      if (!lastWasWord) out += pendingSpace;
      pendingSpace.clear();
      out += *d;
      lastWasWord = true;
      i += len;
      continue;
    }
    const char c = text[i++];
    if (isWsp(c) || c == '\r' || c == '\n') {
      pendingSpace.push_back(c);
      continue;
    }
    out += pendingSpace;
    pendingSpace.clear();
    out.push_back(c);
    lastWasWord = false;
  }
  out += pendingSpace;
  return out;
}

std::optional<std::vector<MimeAddress>> mimeAddressList(std::string_view text,
                                                        const MimeCharsetHook& hook) {
  std::vector<MimeAddress> out;
  AddrReader reader(text, hook);
  if (!reader.list(out)) return std::nullopt;
  return out;
}

std::optional<MimeMediaType> mimeMediaType(std::string_view text) {
  const size_t semi = text.find(';');
  const std::string type = toLower(trimSpace(text.substr(0, semi)));
  const size_t slash = type.find('/');
  const std::string_view major = std::string_view(type).substr(0, slash);
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (const char c : t) {
      if (!isTokenChar(c)) return false;
    }
    return true;
  };
  if (!token(major)) return std::nullopt;
  if (slash != std::string::npos && !token(std::string_view(type).substr(slash + 1))) {
    return std::nullopt;
  }
  MimeMediaType m{type, {}};
  if (semi == std::string_view::npos) return m;
  std::map<std::string, std::string> raw;
  if (readParams(text.substr(semi), raw)) m.params = joinParams(raw);
  return m;
}

std::string mimeQuotedPrintableDecode(std::string_view data) {
  std::string out(data.size(), '\0');
  int state = 0;
  guint32 save = 0;
  const size_t n = g_mime_encoding_quoted_decode_step(
      reinterpret_cast<const unsigned char*>(data.data()), data.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

std::vector<MimeEntityView> mimeMultipartRaw(std::string_view data, std::string_view boundary) {
  std::vector<MimeEntityView> parts;
  const DelimiterFinder delimiters(boundary);
  size_t pos = 0;
  bool closing = false;
  if (delimiters.next(data, pos, closing) == std::string_view::npos || closing) return parts;
  while (pos < data.size()) {
    MimeEntityView part;
    try {
      part.headers = readHeaders(data, pos);
    } catch (const Error&) {
      break;
    }
    // The content runs up to the line end before the next delimiter line.
    const size_t start = pos;
    size_t contentEnd = data.size();
    const size_t delimiter = delimiters.next(data, pos, closing);
    if (delimiter != std::string_view::npos) {
      contentEnd = delimiter;
      if (contentEnd > start && data[contentEnd - 1] == '\n') --contentEnd;
      if (contentEnd > start && data[contentEnd - 1] == '\r') --contentEnd;
    }
    part.body = data.substr(start, contentEnd - start);
    parts.push_back(std::move(part));
    if (delimiter == std::string_view::npos || closing) break;
  }
  return parts;
}

std::vector<MimeEntity> mimeMultipartParts(std::string_view data, std::string_view boundary) {
  std::vector<MimeEntity> parts;
  for (MimeEntityView& raw : mimeMultipartRaw(data, boundary)) {
    MimeEntity part{std::move(raw.headers), {}};
    bool decoded = false;
    for (auto it = part.headers.begin(); it != part.headers.end(); ++it) {
      if (equalFold(it->name, "Content-Transfer-Encoding") &&
          equalFold(it->value, "quoted-printable")) {
        part.headers.erase(it);
        part.body = mimeQuotedPrintableDecode(raw.body);
        decoded = true;
        break;
      }
    }
    if (!decoded) part.body = std::string(raw.body);
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace pelkar
