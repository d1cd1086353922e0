/*
 * A 128-bit generator whose raw 64-bit draws `below` narrows to a range and `gid` turns into ids;
 * equal starting states give equal sequences.
 */
#include "m365sim/core/rng.h"

#include <chrono>

namespace pelkar {

namespace {

constexpr simU128 u128(uint64_t hi, uint64_t lo) {
  return (static_cast<simU128>(hi) << 64) | lo;
}

constexpr simU128 kMul = u128(0x2360ed051fc65da4, 0x4385df649fccf645);
constexpr simU128 kInc = u128(0x5851f42d4c957f2d, 0x14057b7ef767814f);
constexpr uint64_t kCheapMul = 0xda942042e4dd58b5;

}  // namespace

simRand simRand::fromClock(uint64_t kind) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return simRand(static_cast<uint64_t>(ns), kind);
}

uint64_t simRand::next() {
  state_ = state_ * kMul + kInc;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  const uint64_t lo = static_cast<uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  // Setting the lowest bit makes the factor odd, so the multiplication loses no information.
  hi *= (lo | 1);
  return hi;
}

uint64_t simRand::below(uint64_t n) {
  // Powers of two need only a mask; 0 also lands here and returns the full 64 bits.
  if ((n & (n - 1)) == 0) return next() & (n - 1);
  simU128 p = static_cast<simU128>(next()) * n;
  if (static_cast<uint64_t>(p) < n) {
    // This is 2^64 mod n, 6 for n = 10; redrawing low halves below it keeps the results evenly
    // distributed.
    const uint64_t thresh = (0 - n) % n;
    while (static_cast<uint64_t>(p) < thresh) p = static_cast<simU128>(next()) * n;
  }
  return static_cast<uint64_t>(p >> 64);
}

std::string gid(simRand& r) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const uint64_t b = r.below(256);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace pelkar
