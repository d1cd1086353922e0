// The file content hash against values of an independent implementation, fed whole and in
// pieces that cross the 160-byte period.

#include <gtest/gtest.h>

#include "base/quickxor.h"

namespace pelkar {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Byte i is (7i + 3) mod 256, which repeats after 256 bytes and not after 160. Bytes one hash
  // period apart therefore differ, and mixing them up changes the sum.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

TEST(QuickXor, KnownValuesWholeAndInPieces) {
  // The lengths lie just below, on and just above the 160-byte period, then at twice the period
  // and well beyond it.
  const std::pair<size_t, const char*> cases[] = {
      {0, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},    {1, "AwAAAAAAAAAAAAAAAQAAAAAAAAA="},
      {159, "7gi7SoTZMRx5gfdOM7shn/kHQ6E="},  {160, "7gi7SoTZMRx5gfdODLshn/kHw6o="},
      {161, "jQi7SoTZMRx5gfdODbshn/kHw6o="},  {320, "UDaz+YSVrQw+YhHrw4xsRPpkJxs="},
      {1000, "dgD8j0n8sM0aPE5CUJ8tqmilX/E="},
  };
  for (const auto& [n, want] : cases) {
    const std::string data = pattern(n);
    mbQuickXor whole;
    EXPECT_EQ(whole.Write(data), n);
    EXPECT_EQ(whole.Sum(), want) << n;
    for (size_t piece : {1u, 7u, 159u, 161u}) {
      mbQuickXor parts;
      // substr shortens the last piece to what is left. For n = 0 the loop does not run, so Sum is
      // also checked without any Write.
      for (size_t at = 0; at < n; at += piece)
        parts.Write(std::string_view(data).substr(at, piece));
      EXPECT_EQ(parts.Sum(), want) << n << " in pieces of " << piece;
    }
  }
  mbQuickXor text;
  text.Write("Hallo ");
  EXPECT_EQ(text.Sum(), text.Sum()) << "Sum leaves the state";
  text.Write("Welt");
  EXPECT_EQ(text.Sum(), "SAgDG9jwBhBcoQxsqgMAAAAAAAA=");
}

}  // namespace
}  // namespace pelkar
