#pragma once
// Waiting in background tasks: every wait ends as soon as the task's stop is requested, so
// shutdown is prompt. The shape of every periodic task of a module is runPeriodically.

#include <chrono>
#include <functional>
#include <stop_token>

namespace pelkar {

// Sleeps until `until` or until `stop` is requested; false when the stop came first.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until);
// Blocks until `stop` is requested.
void waitForStop(std::stop_token stop);

// Waits `first`, then runs `pass` every `every` on the calling thread until `stop` is
// requested; a pass that is running then finishes first. A pass longer than the period is
// followed at once by the next; missed ticks are not made up. `pass` reports its own failures
// (an exception ends the loop and goes to the caller).
void runPeriodically(std::stop_token stop, std::chrono::milliseconds first,
                     std::chrono::milliseconds every, const std::function<void()>& pass);

}  // namespace pelkar
