#pragma once
// A readers-writer lock that prefers writers: once a writer waits, readers that arrive
// after it wait too, so a stream of readers can never starve a write or a save. Not
// re-entrant: a thread that holds it in either mode and asks again deadlocks as soon as a
// writer is waiting (or at once, for a second exclusive lock). Meets the standard's
// Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).

#include <pthread.h>

#include <atomic>

namespace pelkar {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // For a thread that changes much in many short exclusive holds, between two of them: returns
  // once no writer waits for the lock any more (after at most a few milliseconds), so that the
  // writers that came meanwhile go first instead of after the whole series.
  void letWritersIn() const;

 private:
  pthread_rwlock_t rw_;
  std::atomic<int> writersWaiting_{0};  // in lock(), past the attempt that did not wait
};

}  // namespace pelkar
