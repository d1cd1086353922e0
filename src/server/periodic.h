#pragma once
// The shape of every periodic background task of a module: a first pass after a delay, then
// one per period, until the stop is requested.

#include <chrono>
#include <functional>
#include <stop_token>

namespace pelkar {

// Waits `first`, then runs `pass` every `every` on the calling thread until `stop` is
// requested; a pass that is running then finishes first. A pass longer than the period is
// followed at once by the next; missed ticks are not made up. `pass` reports its own failures
// (an exception ends the loop and goes to the caller).
void runPeriodically(std::stop_token stop, std::chrono::milliseconds first,
                     std::chrono::milliseconds every, const std::function<void()>& pass);

}  // namespace pelkar
