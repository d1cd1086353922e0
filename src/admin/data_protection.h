#pragma once
// The data protection of a running server: the backup routes, the daily backup and the hourly purge
// of deleted objects in the job pass, the start-up encryption of plain attachment files, and the
// two offline restore commands. The file work itself lives in the store (store/attachments.h,
// store/backup.h, store/purge.h); this is where it meets the App, its routes, its security log and
// its jobs.
//
// Threads: the daily backup and the attachment removal of a purge run on threads owned by
// the App's DataProtection, joined when it goes (before the store) or by `join`.

#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "base/module.h"
#include "base/timeutil.h"
#include "store/backup.h"

namespace pelkar {

class App;
class Store;
class Tx;

class DataProtection {
 public:
  explicit DataProtection(App& app);
  ~DataProtection();
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;

  Backups& backups() { return backups_; }

  // The job pass's two jobs. The daily backup, inside the pass's write transaction, starts on a
  // thread of its own when it is due and none started by it still runs (not in demo mode).
  // The purge, outside every transaction, runs at most once an hour, the first time at the
  // first pass: it finds the purgeable objects in short reads and removes them in short writes
  // (each judged again there), with their secrets and sessions (removeObjectSecrets,
  // server/tasks.h), announcing each write's objects (objectsPurged) in that write; then their
  // attachment files go on a thread, which records "purge" once for all of them. `afterLooks`
  // (for tests) runs between the reads and the writes.
  void dailyBackup(Tx& tx, const Time& now);
  void purge(Store& store, const Time& now, const std::function<void()>& afterLooks = {});
  // Waits for the threads started by the two jobs.
  void join();

 private:
  App& app_;
  Backups backups_;
  std::mutex mu_;  // guards the fields below
  Time lastPurge_;
  std::jthread daily_;
  std::jthread removal_;
};

// The App's DataProtection; Error when the module did not attach it.
DataProtection& dataProtection(App& app);

const Module& dataProtectionModule();

}  // namespace pelkar
