/*
 * Checks generated passwords by sorting each character into one of four sets and counting per
 * password and per position. Over 10,000 passwords each kind must turn up at each of the 14
 * positions, which a fixed layout would fail. Random sources that fail at once or part-way must
 * lead to an Error.
 */
#include "m365/client/passwords.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkar {
namespace {

// The values index the counters; kKinds is their number.
enum Kind { kUpper, kLower, kDigit, kSpecial, kKinds };

// The sets leave out I, O, l, o, 0 and 1. Other characters give -1, which must be caught before
// indexing.
int kindOf(char c) {
  if (std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ").find(c) != std::string_view::npos) return kUpper;
  if (std::string_view("abcdefghijkmnpqrstuvwxyz").find(c) != std::string_view::npos) return kLower;
  if (std::string_view("23456789").find(c) != std::string_view::npos) return kDigit;
  if (std::string_view("!#%+?").find(c) != std::string_view::npos) return kSpecial;
  return -1;
}

TEST(GenPassword, EveryResultHasTheSetsAndTheShuffleReachesEveryPosition) {
  std::array<std::array<bool, kKinds>, 14> seen{};
  for (int n = 0; n < 10000; ++n) {
    std::string p = genPassword();
    ASSERT_EQ(p.size(), 14u) << p;
    std::array<int, kKinds> count{};
    for (size_t i = 0; i < p.size(); ++i) {
      int k = kindOf(p[i]);
      ASSERT_GE(k, 0) << "character outside the sets in " << p;
      ++count[k];
      seen[i][k] = true;
    }
    ASSERT_EQ(count[kSpecial], 1) << p;
    ASSERT_GE(count[kUpper], 1) << p;
    ASSERT_GE(count[kLower], 1) << p;
    ASSERT_GE(count[kDigit], 1) << p;
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    for (int k = 0; k < kKinds; ++k) EXPECT_TRUE(seen[i][k]) << "position " << i << " kind " << k;
  }
}

TEST(GenPassword, AFailingRandomSourceThrows) {
  EXPECT_THROW(genPassword([](unsigned char*, size_t) { return false; }), Error);
  // A source that fails part-way must not leave a half-random password behind either.
  static int calls;
  // The static counter outlives a run, so a repeated test must reset it.
  calls = 0;
  EXPECT_THROW(genPassword([](unsigned char* out, size_t n) {
                 for (size_t i = 0; i < n; ++i) out[i] = 0x42;
                 // Four fills succeed, the fifth fails.
                 return ++calls < 5;
               }),
               Error);
}

}  // namespace
}  // namespace pelkar
