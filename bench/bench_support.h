#pragma once
// What the benchmark programs share.

#include <algorithm>
#include <chrono>
#include <functional>

namespace pelkar::bench {

// The best of `runs` timings of f, in seconds: the least disturbed run is the one to compare.
inline double bestSeconds(const std::function<void()>& f, int runs) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace pelkar::bench
