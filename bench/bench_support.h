#pragma once
// What the benchmark programs share.

#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

// A fresh folder for one run's data, in memory where the machine has /dev/shm, holding the
// machine key too: never the real one, as benchmarks may run as root.
inline std::string scratchDir(std::string_view name) {
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string dir =
      base + "/pelkar-" + std::string(name) + "-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  setenv("PELKAR_MACHINE_KEY_FILE", (dir + "/machine/.machine-key").c_str(), 1);
  return dir;
}

// The longest of the calls write(0), write(1), … (one a millisecond, as changes come in)
// while `busy` holds, in seconds: each from asking for its transaction to the transaction's
// end.
inline double longestWait(const std::function<void(int)>& write,
                          const std::function<bool()>& busy) {
  using Clock = std::chrono::steady_clock;
  double longest = 0;
  for (int k = 0; busy(); ++k) {
    const auto t0 = Clock::now();
    write(k);
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return longest;
}

// f in a thread of its own while write(0), write(1), … go on beside it as longestWait makes
// them: the longest wait of a write and f's own time, both in seconds.
struct Beside {
  double wait = 0, took = 0;
};
inline Beside besideWrites(const std::function<void()>& f, const std::function<void(int)>& write) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> running{true};
  Beside out;
  std::thread worker([&] {
    const auto t0 = Clock::now();
    f();
    out.took = std::chrono::duration<double>(Clock::now() - t0).count();
    running = false;
  });
  out.wait = longestWait(write, [&] { return bool(running); });
  worker.join();
  return out;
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
