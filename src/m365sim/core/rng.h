#pragma once
// The simulator's seeded generator: PCG-DXSM over a 128-bit state (the published generator,
// as Go's math/rand/v2 PCG has it), and the ids drawn from it. Every seeded value of the demo
// tenants comes from one such generator in a fixed order of draws, so the same draws give the
// same data. Not safe for concurrent use; each user holds its own.

#include <cstdint>
#include <string>

namespace pelkar {

// The generator's state and its products are 128-bit (a GCC and Clang extension).
__extension__ typedef unsigned __int128 simU128;

class simRand {
 public:
  simRand(uint64_t hi, uint64_t lo) : state_((static_cast<simU128>(hi) << 64) | lo) {}
  // A generator for ids made at request time: the real clock's nanoseconds as the high word
  // (never a test's clock, so ids never repeat) and `kind` as the low word.
  static simRand fromClock(uint64_t kind);

  // One raw output.
  uint64_t next();
  // A uniform integer in [0, n), n > 0: the low bits of one output for a power of two, else
  // the high word of output × n, drawing again while the low word is below (2^64 − n) mod n.
  uint64_t below(uint64_t n);

 private:
  simU128 state_;
};

// A GUID-shaped id: 16 draws below 256 as lower-case hexadecimal, 8-4-4-4-12 digits.
std::string gid(simRand& r);

}  // namespace pelkar
