#include "base/duration.h"

#include <cstdint>

namespace pelkar {

namespace {

// Prepends the fraction of v / 10^prec without trailing zeros (no point when it is zero) and
// returns the integral part.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = char('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (printed) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // The magnitude as unsigned, so that the most negative value has one too.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

}  // namespace pelkar
