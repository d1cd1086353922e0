#pragma once
// The repository lock: objects under "<prefix>locks/" in the store itself, so that every
// process that opens a customer's repository (the service, `m365-backup lauf`, a second
// machine on the same bucket) sees the others. A job that deletes or rewrites (maintenance,
// the move) takes it exclusively; backups, verify and restores take it shared. Each lock
// object names its holder (host, process, job) and the time of its last refresh; one whose
// refresh is older than the stale time, or whose process on this host has ended, is taken
// over. The format and the protocol are in docs/formats.md.
//
// Taking works on every store with create-then-check: write one's own object under a name
// no one else uses, list the locks again, and give up (removing one's own object) when a
// conflicting one is there. Two contenders that race may both give up; neither goes ahead
// beside the other. It relies on a listing that shows every finished write, as local folders
// and S3 (strongly consistent since 2020) give.
//
// Threads: one mbRepoLock belongs to one job; its refresher runs on a thread of its own and
// ends with it. Failures throw Error with a German message.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/timeutil.h"
#include "m365backup/backend/holder.h"

namespace pelkar {

class mbStore;

struct mbLockTimes {
  // After this long without a refresh a lock counts as left behind.
  std::chrono::seconds stale{30 * 60};
  // A running job writes its lock anew this often. On a bucket with Object Lock each refresh
  // leaves a retained version of a few hundred bytes for the lock days, hence rarely.
  std::chrono::seconds refresh{10 * 60};
};

// Whether `key` is a lock object of the repository at `prefix`. Copies, moves and lock
// extensions leave them out: a lock belongs to the store it was taken on, for as long as its
// job runs.
bool mbIsLockKey(const std::string& prefix, std::string_view key);

// One lock object as read from the store.
struct mbLockEntry {
  std::string key;
  bool exclusive = false;
  mbHolder holder;
  Time refreshed;
};

// The lock objects below `prefix` + "locks/"; objects that cannot be read are left out.
std::vector<mbLockEntry> mbListLocks(const CancelCtx& ctx, mbStore& st, const std::string& prefix);

class mbRepoLock {
 public:
  // Takes the lock for `holder` or throws "Repository gesperrt: … (Host h, Prozess p, Auftrag
  // j, zuletzt erneuert …)" naming the holder in the way. Stale locks in the way are removed
  // first. `clock` gives the times written and compared. Starts the refresher when `refresher`.
  mbRepoLock(const CancelCtx& ctx, std::shared_ptr<mbStore> st, std::string prefix, bool exclusive,
             mbHolder holder, std::function<Time()> clock, mbLockTimes times = {},
             bool refresher = true);
  // Stops the refresher and removes the lock object (a failure leaves it to go stale).
  ~mbRepoLock();
  mbRepoLock(const mbRepoLock&) = delete;
  mbRepoLock& operator=(const mbRepoLock&) = delete;

  // Writes the lock anew under the next name, then removes the previous object. Called by the
  // refresher; a test calls it itself.
  void refresh(const CancelCtx& ctx);
  const std::string& key() const { return key_; }

 private:
  std::string body() const;

  std::shared_ptr<mbStore> st_;
  std::string prefix_;
  bool exclusive_;
  mbHolder holder_;
  std::function<Time()> clock_;
  mbLockTimes times_;
  std::string base_;  // the object name without its refresh number
  int64_t n_ = 0;
  std::string key_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread refresher_;
};

}  // namespace pelkar
