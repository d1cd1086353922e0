#pragma once
// The process log: one line per call on standard error, prefixed with the local date and
// time ("2025/03/01 14:05:09 "). Thread-safe; lines never interleave. Secrets never go here.

#include <string_view>

#include <fmt/format.h>

namespace pelkar {

void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pelkar
