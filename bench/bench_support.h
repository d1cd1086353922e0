#pragma once
// What the benchmark programs share.

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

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

// The heap in use after giving back what is free, for a structure's own size.
inline size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Plain zlib over every gzip member of `in` into `out` (sized by the caller): the floor a store
// open is compared with. Returns the bytes unpacked.
inline size_t zlibGunzip(std::string_view in, std::string& out) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  size_t total = 0;
  while (z.avail_in > 0) {
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) break;
    total = z.total_out;
    inflateReset(&z);
    z.total_out = total;
  }
  inflateEnd(&z);
  return total;
}

}  // namespace pelkar::bench
