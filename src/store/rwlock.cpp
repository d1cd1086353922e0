#include "store/rwlock.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace pelkar {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // glibc's default lets new readers overtake a waiting writer; this kind does not.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

RwLock::~RwLock() {
  pthread_rwlock_destroy(&rw_);
}

void RwLock::lock() {
  if (pthread_rwlock_trywrlock(&rw_) == 0) return;
  writersWaiting_.fetch_add(1, std::memory_order_relaxed);
  const int rc = pthread_rwlock_wrlock(&rw_);
  writersWaiting_.fetch_sub(1, std::memory_order_relaxed);
  check(rc, "pthread_rwlock_wrlock");
}

void RwLock::letWritersIn() const {
  // The woken writer needs a moment to be scheduled; a thread that asks again at once after
  // its own unlock mostly wins, which is the starving this is for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  while (writersWaiting_.load(std::memory_order_relaxed) > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}
void RwLock::unlock() {
  pthread_rwlock_unlock(&rw_);
}
void RwLock::lock_shared() {
  check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock");
}
void RwLock::unlock_shared() {
  pthread_rwlock_unlock(&rw_);
}

}  // namespace pelkar
