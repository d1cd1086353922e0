/*
 * Fixes the text goDuration makes of nanoseconds: one unit with a fraction below a second,
 * otherwise hours, minutes and seconds without leading zero units.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelkar {
namespace {

using std::chrono::nanoseconds;

TEST(GoDuration, PrintsLikeGo) {
  // The last case has no positive int64_t counterpart, so its sign can't be removed by plain
  // negation.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5µs"},
      {850'000'000, "850ms"},
      {1'000'000, "1ms"},
      {2'345'000'000, "2.345s"},
      {63'500'000'000, "1m3.5s"},
      {60'000'000'000, "1m0s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-2'345'000'000, "-2.345s"},
      {-1'500, "-1.5µs"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace pelkar
