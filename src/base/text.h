#pragma once
// Text helpers with Go's semantics: UTF-8 throughout, Unicode white space and simple case
// folding (utf8proc).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

// Hashes a text key by its bytes, for any of std::string, std::string_view and a literal, so
// that an unordered map keyed by std::string (with std::equal_to<>) is searched with a view
// without building a string first.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// unicode.IsSpace: ASCII white space, NEL, no-break space and the Zs, Zl and Zp separators.
bool isSpaceRune(char32_t r);
// strings.TrimSpace: removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// strings.EqualFold after trimming both: equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// strings.EqualFold: equal under Unicode simple case folding, without trimming.
bool caseFoldEqual(std::string_view a, std::string_view b);
// The text two texts share exactly when equalFold holds between them (for an index of texts
// matched by equalFold): trimmed, every rune by its folding class, invalid bytes as U+FFFD.
std::string foldKey(std::string_view s);
// foldKey without the trimming: the text two texts share exactly when caseFoldEqual holds.
std::string caseFoldKey(std::string_view s);
// strings.ToLower / strings.ToUpper over Unicode (simple mappings, so "ß" stays "ß");
// bytes that are no valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);
// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toUpper(std::string_view s);
// Number of code points (invalid bytes count one each, as Go's utf8.RuneCountInString).
size_t runeCount(std::string_view s);
bool validUtf8(std::string_view s);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string toValidUtf8(std::string_view s);

// The length of the valid UTF-8 sequence at `p` (1 for an ASCII byte), by Go's rules: no
// overlong form, no surrogate, nothing past U+10FFFF. 0 when the bytes from `p` to `end` hold
// no whole valid sequence. Needs p < end. Inline, since readers of large texts call it once
// for every character outside ASCII.
inline size_t utf8SeqLen(const char* p, const char* end) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// utf8.DecodeRuneInString: the code point at the start of `s` and its length in bytes;
// U+FFFD with length 1 for an invalid or truncated sequence, U+FFFD with length 0 for "".
std::pair<char32_t, size_t> decodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past U+10FFFF).
void appendRune(std::string& out, char32_t r);

// The longest prefix of `s` of at most `n` bytes that ends on a character boundary.
std::string_view cutUtf8(std::string_view s, size_t n);
// The first `n` code points of `s` (all of it when it has no more); invalid bytes count one
// each, as in runeCount, and are kept as they are. For limits given in characters.
std::string_view cutRunes(std::string_view s, size_t n);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);  // strings.Split
// strings.ReplaceAll; an empty `from` matches before every code point and at the end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// strings.Trim / strings.TrimRight for a cutset of ASCII characters.
std::string_view trim(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);

// html.EscapeString: "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&#34;" and
// "&#39;"; everything else as it is. Safe in HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);
// strconv.Quote as far as the program's messages need it: `s` in double quotes, with the
// quote and the backslash escaped, \a \b \f \n \r \t \v, other ASCII controls and DEL as
// \xhh, each byte that is not valid UTF-8 as \xhh, the C1 controls, U+00AD, U+2028, U+2029
// and U+FEFF as \uhhhh (they would hide in a message), and every other character as it is.
std::string goQuote(std::string_view s);

// xml.EscapeText: the same five entities, tab, line feed and carriage return as character
// references (so attribute values keep them), and U+FFFD for invalid UTF-8 and for every
// character XML cannot hold (control characters, U+FFFE, U+FFFF), so no input breaks the
// document.
std::string xmlEscapeText(std::string_view s);

}  // namespace pelkar
