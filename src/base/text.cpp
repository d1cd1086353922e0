#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace pelkar {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The representative of r's class under simple case folding. Upper-casing first joins the
// variants that only differ in lower case (long s, final sigma, the Kelvin sign). The dotted
// and dotless i of Turkish have case mappings but belong to no folding class.
char32_t simpleFold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r == 0x130 || r == 0x131) return r;
  auto c = utf8proc_int32_t(r);
  return char32_t(utf8proc_tolower(utf8proc_toupper(c)));
}

// Trailing white space is found by stepping back over continuation bytes to a candidate
// start and decoding from there.
size_t lastRuneStart(std::string_view s) {
  size_t start = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (r == kReplacement && n == 1) {
      out += s[0];
    } else {
      appendRune(out, char32_t(map(utf8proc_int32_t(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

// The entity of one of the characters that HTML and XML escape alike; "" for the others.
std::string_view markupEntity(char32_t r) {
  switch (r) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// `prefix` and the `digits` lower-case hex digits of `v`: the escapes of goQuote.
std::string hexEscape(std::string_view prefix, uint32_t v, int digits) {
  static constexpr char kQuoteHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (int i = digits - 1; i >= 0; --i) out += kQuoteHex[(v >> (4 * i)) & 15];
  return out;
}

}  // namespace

std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const size_t n = utf8SeqLen(s.data(), s.data() + s.size());
  if (n == 0) return {kReplacement, 1};
  const auto b0 = uint8_t(s[0]);
  if (n == 1) return {b0, 1};
  // The lead byte keeps 7 - n bits of the value, each continuation byte six.
  char32_t r = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) r = r << 6 | (uint8_t(s[i]) & 0x3F);
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  char buf[4];
  size_t n;
  if (r < 0x800) {
    buf[0] = char(0xC0 | r >> 6);
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = char(0xE0 | r >> 12);
    buf[1] = char(0x80 | (r >> 6 & 0x3F));
    n = 3;
  } else {
    buf[0] = char(0xF0 | r >> 18);
    buf[1] = char(0x80 | (r >> 12 & 0x3F));
    buf[2] = char(0x80 | (r >> 6 & 0x3F));
    n = 4;
  }
  buf[n - 1] = char(0x80 | (r & 0x3F));
  out.append(buf, n);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (!isSpaceRune(r) || (r == kReplacement && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = lastRuneStart(s);
    auto [r, n] = decodeRune(s.substr(start));
    if (start + n != s.size()) n = 0;  // the tail is no whole sequence
    if (n == 0 || !isSpaceRune(r) || (r == kReplacement && n == 1)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool caseFoldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = decodeRune(a);
    auto [rb, nb] = decodeRune(b);
    a.remove_prefix(na);
    b.remove_prefix(nb);
    if (ra == rb) continue;
    if (simpleFold(ra) != simpleFold(rb)) return false;
  }
  return a.empty() && b.empty();
}

bool equalFold(std::string_view a, std::string_view b) {
  return caseFoldEqual(trimSpace(a), trimSpace(b));
}

std::string foldKey(std::string_view s) {
  return caseFoldKey(trimSpace(s));
}

std::string caseFoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    s.remove_prefix(n);
    appendRune(out, simpleFold(r));
  }
  return out;
}

std::string toLower(std::string_view s) {
  return mapRunes(s, utf8proc_tolower);
}
std::string toUpper(std::string_view s) {
  // utf8proc upper-cases ß to ẞ, which Unicode's simple mapping (and Go) does not.
  return mapRunes(s, [](utf8proc_int32_t r) { return r == 0xDF ? r : utf8proc_toupper(r); });
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).second);
    ++count;
  }
  return count;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (r == kReplacement && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  // Like strings.ToValidUTF8, a run of invalid bytes becomes a single replacement.
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (r == kReplacement && n == 1) {
      if (!inBad) appendRune(out, kReplacement);
      inBad = true;
    } else {
      out.append(s.data(), n);
      inBad = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Each code point on its own; an invalid byte stands alone as well.
    while (!s.empty()) {
      size_t n = decodeRune(s).second;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  while (true) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  if (from.empty()) {
    while (!s.empty()) {
      size_t n = decodeRune(s).second;
      out += to;
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
    out += to;
    return out;
  }
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from)) {
    out += s.substr(0, hit);
    out += to;
    s.remove_prefix(hit + from.size());
  }
  out += s;
  return out;
}

std::string_view trim(std::string_view s, std::string_view cutset) {
  size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return s.substr(s.size());
  return trimRight(s.substr(first), cutset);
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  size_t last = s.find_last_not_of(cutset);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string goQuote(std::string_view s) {
  // The characters Go's literals write with one letter after the backslash.
  static constexpr std::pair<char, char> kLetters[] = {
      {'"', '"'},  {'\\', '\\'}, {'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'},
      {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}, {'\v', 'v'},
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const auto* letter = std::find_if(std::begin(kLetters), std::end(kLetters),
                                        [&](const auto& l) { return l.first == char(b); });
      if (letter != std::end(kLetters)) {
        out += '\\';
        out += letter->second;
      } else if (b < 0x20 || b == 0x7F) {
        out += hexEscape("\\x", b, 2);
      } else {
        out += char(b);
      }
      ++i;
      continue;
    }
    const auto [cp, len] = decodeRune(s.substr(i));
    if (len == 1) {
      out += hexEscape("\\x", b, 2);
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || cp == 0xFEFF) {
      // C1 controls and the invisible format characters would hide in a message.
      out += cp > 0xFFFF ? hexEscape("\\U", cp, 8) : hexEscape("\\u", cp, 4);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Every byte of a multi-byte sequence is at least 0x80, so bytes stand for themselves.
    std::string_view entity = markupEntity(char32_t(uint8_t(c)));
    if (entity.empty()) {
      out += c;
    } else {
      out += entity;
    }
  }
  return out;
}

std::string xmlEscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    std::string_view raw = s.substr(0, n);
    s.remove_prefix(n);
    if (std::string_view entity = markupEntity(r); !entity.empty()) {
      out += entity;
    } else if (r == '\t') {
      out += "&#x9;";
    } else if (r == '\n') {
      out += "&#xA;";
    } else if (r == '\r') {
      out += "&#xD;";
    } else if ((r == kReplacement && n == 1) || r < 0x20 || r == 0xFFFE || r == 0xFFFF ||
               (r >= 0xD800 && r <= 0xDFFF)) {
      appendRune(out, kReplacement);
    } else {
      out += raw;
    }
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  auto cat = utf8proc_category(utf8proc_int32_t(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view cutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Step back over continuation bytes to the start of the character that crosses the cut
  // (a character has at most three of them).
  size_t end = n;
  while (end > 0 && n - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = n;
  return s.substr(0, end);
}

std::string_view cutRunes(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t count = 0; count < n && end < s.size(); ++count) {
    end += decodeRune(s.substr(end)).second;
  }
  return s.substr(0, end);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace pelkar
