#pragma once
// Where a run of bytes ends that a JSON string holds as they are, found eight bytes a step.
// Most of a stored document's text is such runs, and the document reader and the gateway's
// state writer spend much of their time walking them. Pure functions, safe on any thread.
//
// A mask here has the high bit of each byte it marks set. Read as a little-endian number only
// its lowest set bit is exact (a borrow may mark bytes above it): enough to find where a run
// ends, and to tell whether any byte is marked at all.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelkar {

namespace json_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The bytes of `x` equal to `c`.
inline uint64_t equal(uint64_t x, unsigned char c) {
  const uint64_t v = x ^ (kOnes * c);
  return (v - kOnes) & ~v & kHigh;
}

// The bytes of `x` a JSON string does not hold as they are: any byte outside ASCII, a
// control character, a quote, a backslash. With no high bit set, a byte below 0x20 borrows
// into its own high bit when 0x20 is taken from it.
inline uint64_t special(uint64_t x) {
  return (x & kHigh) | ((x - 0x20 * kOnes) & ~x & kHigh) | equal(x, '"') | equal(x, '\\');
}

}  // namespace json_scan

// How many bytes lead the eight at `p` before the first that a JSON string does not hold as
// it is (8 when there is none): the run's end at once rather than byte by byte, which matters
// since most texts are short (names, ids, times) and end inside their last eight bytes.
inline size_t jsonPlainLead8(const char* p) {
  const uint64_t special = json_scan::special(json_scan::load8(p));
  if (special == 0) return 8;
  // The first byte in memory is the lowest only on a little-endian machine; elsewhere the
  // caller walks the eight bytes one by one.
  if constexpr (std::endian::native == std::endian::little)
    return size_t(std::countr_zero(special)) / 8;
  else
    return 0;
}

// The end of the run of printable ASCII from `q` (before `end`) that holds no quote and no
// backslash: what a text is made of between its escapes, its other bytes and its end.
inline const char* jsonPlainRun(const char* q, const char* end) {
  while (end - q >= 8) {
    const size_t n = jsonPlainLead8(q);
    q += n;
    if (n < 8) break;
  }
  while (q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++q;
  }
  return q;
}

// Whether `s` goes into a JSON string as it is under Go's escaping: printable ASCII without
// the quote, the backslash and the "<", ">", "&" that Go escapes for HTML. DEL, which Go
// leaves alone too, gives false, for the caller's general way. The last step of eight
// overlaps the one before rather than copying the rest out.
inline bool jsonPlainText(std::string_view s) {
  if (s.size() < 8) {
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }
  const auto bad = [&](size_t at) {
    using namespace json_scan;
    const uint64_t x = load8(s.data() + at);
    return (special(x) | equal(x, '<') | equal(x, '>') | equal(x, '&') | equal(x, 0x7f)) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (bad(i)) return false;
  }
  return i == s.size() || !bad(s.size() - 8);
}

}  // namespace pelkar
