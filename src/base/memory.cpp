#include "base/memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace pelkar {
namespace {

class Trimmer {
 public:
  Trimmer() {
    std::thread([this] { run(); }).detach();
  }

  void want() {
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return wanted_; });
      const Clock::time_point last = Clock::now() + kTrimLongest;
      do {
        wanted_ = false;
        cv_.wait_until(lock, std::min(Clock::now() + kTrimQuiet, last), [&] { return wanted_; });
      } while (wanted_ && Clock::now() < last);
      // What a caller freed before it asked is covered by the trim that starts after it.
      wanted_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
};

bool disabled() {
  static const bool off = [] {
    const char* v = std::getenv("PELKAR_KEEP_FREED_MEMORY");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return off;
}

}  // namespace

void releaseFreedMemory() noexcept {
  if (disabled()) return;
  try {
    // Never destroyed: its thread may still be asked from other threads while the process
    // ends, and it holds nothing that needs closing.
    static Trimmer* const trimmer = new Trimmer;
    trimmer->want();
  } catch (const std::exception&) {
    // Without a thread for it (the process is out of threads or memory) nothing is given
    // back; the caller's work has succeeded all the same.
  }
}

}  // namespace pelkar
