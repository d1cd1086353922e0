#include "store/rwlock.h"

#include <system_error>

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
  check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock");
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
