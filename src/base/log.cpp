/*
 * Assembles each stamped line before taking the lock, which then covers only the write and flush.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "base/timeutil.h"

namespace pelkar {

void logLine(std::string_view line) {
  static std::mutex mu;
  std::string out = localStamp(Time::now());
  out += ' ';
  out += line;
  // A text that already ends in a line feed gets no second one.
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelkar
