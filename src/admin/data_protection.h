#pragma once
// The data protection of a running server: the backup routes, the daily backup and the hourly purge
// of deleted objects in the job pass, the start-up encryption of plain attachment files, and the
// two offline restore commands. The file work itself lives in the store (store/attachments.h,
// store/backup.h, store/purge.h); this is where it meets the App, its routes, its security log and
// its jobs.
//
// Threads: the daily backup and the attachment removal of a purge run on threads owned by
// the App's DataProtection, joined when it goes (before the store) or by `join`.

#include <mutex>
#include <string_view>
#include <thread>

#include "base/http/http.h"
#include "base/module.h"
#include "base/timeutil.h"
#include "store/backup.h"

namespace pelkar {

class App;
class Tx;

class DataProtection {
 public:
  explicit DataProtection(App& app);
  ~DataProtection();
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;

  Backups& backups() { return backups_; }

  // The job pass's two jobs, inside its write transaction. The daily backup starts on a
  // thread of its own when it is due and none started by it still runs (not in demo mode);
  // the purge runs at most once an hour, the first time at the first pass, removes the purged
  // objects' secrets and sessions with them (removeObjectSecrets, server/tasks.h), and their
  // attachment files on a thread after the pass, then records "purge".
  void dailyBackup(Tx& tx, const Time& now);
  void purge(Tx& tx, const Time& now);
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
