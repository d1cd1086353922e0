#include "store/ids.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelkar {

namespace {

// Bumped in a forked child, so that it never hands out ids its parent fetched already.
std::atomic<uint64_t> gForks{0};

}  // namespace

std::string newID() {
  // A transaction may take hundreds of ids (every outbox record and history entry has one),
  // and each call of the random generator costs microseconds of locking and fork checks: the
  // bytes are fetched in batches, one per thread.
  static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  constexpr size_t kID = 10, kBatch = 64 * kID;
  thread_local std::string batch;
  thread_local size_t used = 0;
  thread_local uint64_t fork = 0;
  const uint64_t now = gForks.load(std::memory_order_relaxed);
  if (used + kID > batch.size() || fork != now) {
    batch = randomBytes(kBatch);
    used = 0;
    fork = now;
  }
  std::string id = hexEncode(std::string_view(batch).substr(used, kID));
  used += kID;
  return id;
}

std::string randToken(size_t n) {
  return base64RawUrlEncode(randomBytes(n));
}

std::string sha(std::string_view text) {
  return sha256Hex(text);
}

}  // namespace pelkar
