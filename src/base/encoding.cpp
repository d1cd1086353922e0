#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace pelkar {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(in[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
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
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3 + 3);
  size_t n = clean.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < n && clean[n - 1 - padding] == '=') ++padding;
    n -= padding;
    // One "=" completes a quantum of three characters, two complete one of two; any other
    // "=" is no alphabet character and fails below.
    if (padding == 1 && n % 4 != 3) return std::nullopt;
    if (padding == 2 && n % 4 != 2) return std::nullopt;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = table[uint8_t(clean[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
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
