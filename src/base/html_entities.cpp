/*
 * Replaces the character references in HTML text with the characters they stand for, in one pass
 * from left to right. htmlUnescape copies plain text up to the next "&", then reads either a
 * number, which appendNumeric turns into a character, or a name, which lookup finds in a sorted
 * table. Replacements are not scanned again, so "&amp;lt;" becomes "&lt;".
 */
#include "base/html_entities.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"

namespace pelkar {

namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#include "base/html_entities_table.inc"
};

// The standard maps these bytes of windows-1252 heritage to their characters; the five it
// leaves undefined keep their code.
constexpr std::array<char32_t, 32> kC1{
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

// Binary search: the table must stay sorted by the byte order of string_view, or names that are
// present are missed.
const Entity* lookup(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                   [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? &*it : nullptr;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isNameChar(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' &&
         c != ';';
}

void appendNumeric(std::string& out, uint64_t n) {
  // Zero, surrogates and values past the last code point are no valid characters and become
  // U+FFFD.
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
    appendRune(out, 0xFFFD);
  } else if (n >= 0x80 && n <= 0x9F) {
    // "&#128;" gives index 0 and so U+20AC.
    appendRune(out, kC1[n - 0x80]);
  } else {
    appendRune(out, char32_t(n));
  }
}

}  // namespace

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t j = amp + 1;
    if (j < s.size() && s[j] == '#') {
      const bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      size_t k = j + (hex ? 2 : 1);
      const size_t digits = k;
      uint64_t n = 0;
      while (k < s.size() && (hex ? isHex(s[k]) : isDigit(s[k]))) {
        const char c = s[k];
        const uint64_t d = isDigit(c) ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
        // Past the last code point the value no longer matters, only that it is too large.
        n = std::min<uint64_t>(n * (hex ? 16 : 10) + d, 0x110000);
        ++k;
      }
      // No digits followed: only the "&" is written and scanning resumes at the "#", so "&#x;"
      // comes out unchanged.
      if (k == digits) {
        out.push_back('&');
        i = j;
        continue;
      }
      // The ";" is optional: "&#65" and "&#65;" both give "A".
      if (k < s.size() && s[k] == ';') ++k;
      appendNumeric(out, n);
      i = k;
      continue;
    }
    // A name of at most 32 characters, with its ";" when one follows.
    size_t k = j;
    size_t chars = 0;
    while (k < s.size() && chars < 32 && isNameChar(s[k])) {
      // At least one byte per round, so the loop always advances.
      k += std::max<size_t>(1, decodeRune(s.substr(k)).second);
      ++chars;
    }
    if (k == j) {
      out.push_back('&');
      i = j;
      continue;
    }
    if (k < s.size() && s[k] == ';') ++k;
    // The ";" is part of the key, so "amp" and "amp;" are looked up as different names.
    const std::string_view ref = s.substr(j, k - j);
    if (const Entity* e = lookup(ref)) {
      out.append(e->value);
      i = k;
      continue;
    }
    // The longest legacy name that begins the text; the rest stays as written.
    bool found = false;
    // With "not" in the table and no longer match, "&notit;" tries "notit", "noti", then "not",
    // and keeps "it;" as text. A one-character ref starts at x = 0 and skips the loop.
    for (size_t x = ref.size() - 1; x >= 2; --x) {
      if (const Entity* e = lookup(ref.substr(0, x))) {
        out.append(e->value);
        out.append(ref.substr(x));
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back('&');
      out.append(ref);
    }
    i = k;
  }
  return out;
}

}  // namespace pelkar
