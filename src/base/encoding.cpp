#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace pelkar {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  // Written through a pointer into the final size: appending character by character checked
  // the capacity four times per three bytes, which made mail backups spend their time here.
  const size_t whole = in.size() / 3, rest = in.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  for (size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return out;
  uint32_t v = uint32_t(p[0]) << 16;
  if (rest == 2) v |= uint32_t(p[1]) << 8;
  *o++ = alphabet[v >> 18 & 63];
  *o++ = alphabet[v >> 12 & 63];
  if (rest == 2) {
    *o++ = alphabet[v >> 6 & 63];
    if (pad) *o++ = '=';
  } else if (pad) {
    *o++ = '=';
    *o++ = '=';
  }
  return out;
}

std::array<int8_t, 256> reverseTable(const char* alphabet) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[uint8_t(alphabet[i])] = int8_t(i);
  return table;
}

// Mirrors Go's decoder: line breaks anywhere are ignored; with padding the text must end in
// whole quanta and the "=" must sit exactly where the missing bytes are; without padding an
// "=" is an error. Go's strict mode is off by default, so unused trailing bits are accepted.
std::optional<std::string> decode64(std::string_view in, const std::array<int8_t, 256>& table,
                                    bool pad) {
  // Line breaks are dropped only where there are any: most callers pass none.
  std::string clean;
  // Two scans for one byte each: find_first_of looks every character up in its set.
  if (in.find('\n') != std::string_view::npos || in.find('\r') != std::string_view::npos) {
    clean.reserve(in.size());
    for (char c : in) {
      if (c != '\r' && c != '\n') clean += c;
    }
    in = clean;
  }
  size_t n = in.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < n && in[n - 1 - padding] == '=') ++padding;
    n -= padding;
    // One "=" completes a quantum of three characters, two complete one of two; any other
    // "=" is no alphabet character and fails below.
    if (padding == 1 && n % 4 != 3) return std::nullopt;
    if (padding == 2 && n % 4 != 2) return std::nullopt;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::string out(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const int8_t a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = char(v >> 16);
    o[1] = char(v >> 8 & 0xff);
    o[2] = char(v & 0xff);
  }
  // The last two or three characters give one or two bytes; unused low bits are accepted.
  if (i < n) {
    uint32_t v = 0;
    const size_t left = n - i;
    for (size_t k = 0; k < left; ++k) {
      const int8_t t = table[p[i + k]];
      if (t < 0) return std::nullopt;
      v = v << 6 | uint32_t(t);
    }
    v <<= 6 * (4 - left);
    o[0] = char(v >> 16);
    if (left == 3) o[1] = char(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[uint8_t(bytes[i]) >> 4];
    out[2 * i + 1] = kHexDigits[uint8_t(bytes[i]) & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(text[2 * i]);
    int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = char(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return encode64(bytes, kStdAlphabet, true);
}
std::string base64RawEncode(std::string_view bytes) {
  return encode64(bytes, kStdAlphabet, false);
}
std::string base64UrlEncode(std::string_view bytes) {
  return encode64(bytes, kUrlAlphabet, true);
}
std::string base64RawUrlEncode(std::string_view bytes) {
  return encode64(bytes, kUrlAlphabet, false);
}

std::optional<std::string> base64Decode(std::string_view text) {
  static const auto table = reverseTable(kStdAlphabet);
  return decode64(text, table, true);
}
std::optional<std::string> base64RawDecode(std::string_view text) {
  static const auto table = reverseTable(kStdAlphabet);
  return decode64(text, table, false);
}
std::optional<std::string> base64UrlDecode(std::string_view text) {
  static const auto table = reverseTable(kUrlAlphabet);
  return decode64(text, table, true);
}
std::optional<std::string> base64RawUrlDecode(std::string_view text) {
  static const auto table = reverseTable(kUrlAlphabet);
  return decode64(text, table, false);
}

std::string base32EncodeWith(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace pelkar
