#pragma once
// Byte encodings. Byte buffers are std::string throughout the program. Decoders are strict
// in the way Go's encoding packages are: they return nothing for malformed input.

#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexEncode(std::string_view bytes);                // lower case
std::optional<std::string> hexDecode(std::string_view text);  // either case

// Five bits per character, most significant first, without padding, over a 32-character
// alphabet (RFC 4648's base32 packing; the alphabet is the caller's).
std::string base32EncodeWith(std::string_view bytes, std::string_view alphabet);

// RFC 4648 section 4 (standard) and section 5 (URL-safe), with and without "=" padding.
std::string base64Encode(std::string_view bytes);
std::string base64RawEncode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);
std::string base64RawUrlEncode(std::string_view bytes);
// Padded decoders require correct padding; raw decoders refuse any "=". Line breaks
// ("\r", "\n") are skipped as Go skips them.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64RawDecode(std::string_view text);
std::optional<std::string> base64UrlDecode(std::string_view text);
std::optional<std::string> base64RawUrlDecode(std::string_view text);

}  // namespace pelkar
