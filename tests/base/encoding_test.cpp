/*
 * Checks hex and the four base64 forms, standard and URL alphabet, each with and without padding,
 * in both directions. Encoders return text; decoders return an optional that is empty when the
 * input is malformed, so a decoded empty string stays distinct from a failure.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelkar {
namespace {

TEST(Hex, RoundTripAndCase) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string.
  const std::string bytes("\x00\x01\xab\xff\x7f", 5);
  EXPECT_EQ(hexEncode(bytes), "0001abff7f");
  EXPECT_EQ(hexDecode("0001abff7f"), bytes);
  EXPECT_EQ(hexDecode("0001ABFF7F"), bytes);
  EXPECT_EQ(hexDecode(""), "");
  EXPECT_EQ(hexDecode("abc"), std::nullopt);  // odd length
  EXPECT_EQ(hexDecode("zz"), std::nullopt);
  EXPECT_EQ(hexDecode("0g"), std::nullopt);
}

TEST(Base64, EncodeAllVariants) {
  struct Case {
    std::string in, std, raw, url, rawUrl;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64RawEncode(c.in), c.raw);
    EXPECT_EQ(base64UrlEncode(c.in), c.url);
    EXPECT_EQ(base64RawUrlEncode(c.in), c.rawUrl);
    EXPECT_EQ(base64Decode(c.std), c.in);
    EXPECT_EQ(base64RawDecode(c.raw), c.in);
    EXPECT_EQ(base64UrlDecode(c.url), c.in);
    EXPECT_EQ(base64RawUrlDecode(c.rawUrl), c.in);
  }
}

// Each text goes through the padded and the raw decoder, which disagree on padding. In "Zh==" the
// h is 100001: its top two bits complete the byte for "f", and the low four are dropped without an
// error.
TEST(Base64, DecodeIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> std, raw;
  } cases[] = {
      {"Zm8=\r\n", "fo", std::nullopt},
      {"Zm\n9v\r\nYmFy", "foobar", "foobar"},  // line breaks are skipped
      {"Zm8", std::nullopt, "fo"},             // padding missing
      {"Zh==", "f", std::nullopt},             // unused low bits of the last character
      {"Zm9vYmG", std::nullopt, "fooba"},      // a whole quantum, then a short one
      {"Zg=", std::nullopt, std::nullopt},     // padding incomplete
      {"Zg===", std::nullopt, std::nullopt},
      {"Zm9v=", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt},  // data after padding
      {"Z", std::nullopt, std::nullopt},
      {"Zm9v YmFy", std::nullopt, std::nullopt},
      {"Zm-v", std::nullopt, std::nullopt},  // URL alphabet in a standard text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Decode(c.text), c.std);
    EXPECT_EQ(base64RawDecode(c.text), c.raw);
  }
  // The alphabets don't mix in this direction either.
  EXPECT_EQ(base64UrlDecode("+/+/"), std::nullopt);
  EXPECT_EQ(base64RawUrlDecode("-_-_"), "\xfb\xff\xbf");
}

}  // namespace
}  // namespace pelkar
