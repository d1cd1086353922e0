/*
 * Turns arbitrary bytes into a double-quoted, printable string for messages. mbQuote walks the
 * input once: bytes below 0x80 go through a switch, anything higher goes to utf8At, and the
 * sequence length it returns decides how far the walk moves on. Input that is not valid UTF-8
 * comes out as byte escapes instead of raising an error.
 */
#include "m365backup/backend/quote.h"

#include <fmt/format.h>

namespace pelkar {

namespace {

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when it is malformed.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b >= 0xF5 || len == 0 || i + len > s.size()) return 0;
  // The shifted mask leaves the payload bits of the lead byte. For C3 A9 the length is 2, so C3 &
  // 1F gives 3, and the next byte makes it 3 << 6 | 29 = E9.
  cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that a three-byte sequence must
  // reach.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string mbQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += char(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = utf8At(s, i, cp);
    if (len == 0) {
      // Only one byte is consumed, so the walk can pick up the next valid character: C3 28 gives
      // \xc3 and then a plain parenthesis.
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || cp == 0xFEFF) {
      // C1 controls and the invisible format characters would hide in a message.
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", uint32_t(cp))
                         : fmt::format("\\u{:04x}", uint32_t(cp));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace pelkar
