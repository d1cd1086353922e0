/*
 * Text helpers for both directions of mail. For outgoing mail they encode header words, write
 * dates, check addresses and make control characters visible; for incoming mail they turn bytes of
 * a named character set into UTF-8 and HTML into plain text. The address check splits at the last
 * "@" and hands the halves to small byte-wise predicates, which rely on the UTF-8 check made
 * before them. The only state is the compiled patterns, each built once.
 */
#include "base/mail/text.h"

#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/html_entities.h"
#include "base/tables.h"
#include "base/text.h"

namespace pelkar {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
// RFC 2047 allows an encoded word 75 characters, frame included; the 12 of kWordStart and kWordEnd
// leave 63 for content.
constexpr size_t kMaxWord = 75;

// A bare "_" means a space in Q encoding, and "=" and "?" belong to its syntax, so these three
// must be escaped.
bool qLiteral(unsigned char c) {
  return c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_';
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for anything that is no lead byte,
// so that broken input is still encoded byte by byte).
size_t seqLen(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (validity is checked as a whole)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
  }
  return true;
}

// A quoted local part without blanks: printable characters, "\" escaping any printable one.
bool quotedLocal(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // The escaped character must lie before the closing quote. A backslash right in front of
      // that quote would escape the quote itself and leave the string open, so it fails.
      if (++i + 1 >= s.size()) return false;
      const auto e = static_cast<unsigned char>(s[i]);
      if (e <= ' ' || e == 0x7F) return false;
    } else if (c == '"' || c <= ' ' || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char ch : l) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-'))
      return false;
  }
  return true;
}

bool addressLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  const std::string_view in = s.substr(1, s.size() - 2);
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    // dtext: printable ASCII but "[", "]" and "\".
    if (c <= ' ' || c > '~' || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

bool domain(std::string_view d) {
  if (d.empty()) return false;
  if (d.front() == '[') return addressLiteral(d);
  size_t start = 0;
  while (true) {
    const size_t dot = d.find('.', start);
    // An empty label fails, which also refuses "a..b" and a trailing dot; a single label such as
    // "localhost" passes.
    if (!label(d.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool headerNeedsEncoding(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' && c != '\t') || c > '~') return true;
  }
  return false;
}

// Readers drop the space between neighbouring encoded words, so a real space travels as "_" inside
// a word and the separators add nothing to the text. Words are broken only between characters: "ü"
// becomes "=C3=BC", 6 characters, so ten fit into the 63 and the eleventh opens a new word.
std::string qEncodeWords(std::string_view s) {
  std::string out;
  std::string word;
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = std::min(seqLen(lead), s.size() - i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ') {
        piece += '_';
      } else if (qLiteral(c)) {
        piece += static_cast<char>(c);
      } else {
        piece += fmt::format("={:02X}", c);
      }
    }
    if (!word.empty() &&
        kWordStart.size() + word.size() + piece.size() + kWordEnd.size() > kMaxWord) {
      if (!out.empty()) out += ' ';
      out.append(kWordStart).append(word).append(kWordEnd);
      word.clear();
    }
    word += piece;
    i += n;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out.append(kWordStart).append(word).append(kWordEnd);
  }
  return out;
}

std::string rfc5322Date(const Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = static_cast<time_t>(t.sec);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff / 60;
  // The sign is taken off first because / and % on a negative value would give negative parts:
  // -210 minutes prints as "-0330".
  const long absOff = off < 0 ? -off : off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, off < 0 ? '-' : '+', absOff / 60, absOff % 60);
}

bool validAddrSpec(std::string_view s) {
  if (s.empty() || s.size() > 254 || !validUtf8(s)) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F) return false;
  }
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  if (!(dotAtom(local) || quotedLocal(local))) return false;
  return domain(s.substr(at + 1));
}

// Bytes from 0x80 up pass unchanged, so UTF-8 stays readable. A backslash is not doubled, so the
// result is for reading, not for turning back.
std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < ' ' || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// The characters Windows-1252 puts where ISO-8859-1 has control codes; 0 where it has none.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0, 0,      0, 0, 0, 0, 0, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0, 0x2122, 0, 0, 0, 0, 0, 0};

const re2::RE2& mbBreakRe() {
  static const std::unique_ptr<const re2::RE2> re =
      mustCompile("(?i)<br\\s*/?>|</p>|</div>|</tr>|</li>");
  return *re;
}

}  // namespace

// Names with "8859" or "1252" go through the single-byte mapping even if the bytes happen to be
// valid UTF-8. For other names valid UTF-8 wins over the declared set; where it is not valid and
// the name is not one of the UTF-8 or ASCII ones, each byte becomes the character of the same
// number.
std::string mbDecodeCharset(std::string_view name, std::string_view bytes) {
  const std::string cs = toLower(trimSpace(name));
  const bool windows = cs.find("8859") != std::string::npos || cs.find("1252") != std::string::npos;
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" ||
      (!windows && validUtf8(bytes))) {
    return toValidUtf8(bytes);
  }
  const bool euro = cs == "iso-8859-15";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    char32_t r = b;
    if (windows && b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80] != 0) {
      r = kCp1252High[b - 0x80];
    } else if (euro && b == 0xA4) {
      r = 0x20AC;
    }
    appendRune(out, r);
  }
  return out;
}

// Gives a value for every name, so an unknown character set is no reason for header decoding to
// fail.
std::optional<std::string> mbCharsetReader(std::string_view name, std::string_view bytes) {
  return mbDecodeCharset(name, bytes);
}

// The first alternative removes script, style and head with their content, the second any other
// single tag. RE2 has no back-references, so the closing name is listed again and need not match
// the opening one.
const re2::RE2& mbTagRe() {
  static const std::unique_ptr<const re2::RE2> re =
      mustCompile("(?s)<(script|style|head)[^>]*>.*?</(script|style|head)>|<[^>]+>");
  return *re;
}

const re2::RE2& mbWsRe() {
  static const std::unique_ptr<const re2::RE2> re = mustCompile("[ \\t\\r\\f\\v]+");
  return *re;
}

const re2::RE2& mbNlRe() {
  static const std::unique_ptr<const re2::RE2> re = mustCompile("\\n\\s*\\n+");
  return *re;
}

// Rewrites `s` in place: `out` never passes `i`, so no unread byte is overwritten. Line feeds are
// not blanks here and keep the lines apart.
void mbCollapseBlanks(std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (!blank(s[i])) {
      s[out++] = s[i++];
      continue;
    }
    while (i < s.size() && blank(s[i])) ++i;
    s[out++] = ' ';
  }
  s.resize(out);
}

void buildMailTextPatterns() {
  mbBreakRe();
  mbTagRe();
  mbWsRe();
  mbNlRe();
}

// The order matters. Line breaks are replaced before mbTagRe would take their tags; other tags
// become spaces so that the words of neighbouring table cells do not join; entities are decoded
// after the tags are gone, or an escaped "<" would be taken for the start of one.
std::string mbHTMLText(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, mbBreakRe(), "\n");
  RE2::GlobalReplace(&s, mbTagRe(), " ");
  s = htmlUnescape(s);
  mbCollapseBlanks(s);
  RE2::GlobalReplace(&s, mbNlRe(), "\n\n");
  return std::string(trimSpace(s));
}

}  // namespace pelkar
