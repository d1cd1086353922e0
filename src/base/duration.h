#pragma once
// Durations in the form log lines and status texts show them: unit letters, the largest
// unit first, fractions without trailing zeros ("850ms", "2.345s", "1m3.5s", "2h0m0s",
// "1.5µs", "0s"), as Go's time.Duration prints itself.

#include <chrono>
#include <string>

namespace pelkar {

std::string goDuration(std::chrono::nanoseconds d);

}  // namespace pelkar
