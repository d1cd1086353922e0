#include "m365/client/passwords.h"

#include <string_view>
#include <utility>

namespace pelkar {

namespace {

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSpecial = "!#%+?";
// The letters and digits joined; no special character, so the result holds exactly one.
constexpr std::string_view kFill = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

constexpr size_t kLength = 14;

char pick(std::string_view set, RandomFill fill) {
  return set[randomBelow(uint32_t(set.size()), fill)];
}

}  // namespace

std::string genPassword(RandomFill fill) {
  std::string p;
  p.reserve(kLength);
  for (std::string_view set : {kUpper, kLower, kDigits, kSpecial}) p += pick(set, fill);
  while (p.size() < kLength) p += pick(kFill, fill);
  // Fisher–Yates, so the four guaranteed characters can land anywhere.
  for (size_t i = kLength - 1; i >= 1; --i) {
    std::swap(p[i], p[randomBelow(uint32_t(i + 1), fill)]);
  }
  return p;
}

}  // namespace pelkar
