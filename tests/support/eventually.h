#pragma once
// Waiting in a test for something that only has to happen eventually (a job's end, a
// background sync, a worker's pass): the condition is checked again and again, and the limit
// is one that only a broken program reaches. A slow machine costs time, never a verdict.

#include <chrono>
#include <thread>

namespace pelkar::testing {

// The patience for work that has to happen eventually; reached only when it never does.
inline constexpr std::chrono::seconds kEventually{120};

// Checks `done` every few milliseconds until it returns true (then true) or `limit` has passed
// (then the result of one last check).
template <typename F>
bool eventually(F&& done, std::chrono::steady_clock::duration limit = kEventually) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelkar::testing
