#pragma once
// Data-directory backups (layout in docs/formats.md): dated snapshot folders in a backup
// folder, each with a copy of the database, the recovery file, the security-log months and
// "manifest.json", beside one attachment pool shared by every snapshot. Files are copied as
// they lie, so everything stays encrypted under the installation's data key.
//
// Threads: one Backups per store. `create` holds the object's lock for the whole backup, so
// backups run one at a time; the store's lock is taken only for its save and for short
// transactions on the settings, never while files are copied. `verify`, `listSnapshots` and
// `restoreBackup` take no lock. Must be called outside any transaction.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "platform/keyprotect.h"

namespace pelkar {

class Store;
class Tx;

inline constexpr std::string_view kBackupFolder = "Sicherungen";
inline constexpr std::string_view kManifest = "manifest.json";
// The manifest's key for the installation that made the snapshot, and the file that names
// it while the snapshot is being made (before the manifest exists).
inline constexpr std::string_view kManifestInstallation = "installation";
inline constexpr std::string_view kSnapshotOwner = ".installation";
inline constexpr std::string_view kRestoredAside = ".vor-wiederherstellung-";

struct BackupResult {
  std::string Snapshot;  // full path of the snapshot folder
  Time At;               // start of the backup; zero for a check alone
  int64_t Objects = 0;
  int64_t Attachments = 0;
  int64_t NewFiles = 0;
  int64_t Bytes = 0;
  bool Verified = false;
  std::string Problem;
};
// The answer of both backup routes; "problem" left out when empty.
Json backupResultJson(const BackupResult& r);

// The installation's id in the snapshots: 16 lower-case hex digits derived from the data
// key (HKDF), so it stays with the key through a restore and tells nothing about it.
std::string installationID(std::string_view dataKey);

// The names of the snapshot folders in `dir` (17 characters, "-" fifth, "_" eleventh),
// oldest first, whichever installation made them; a missing or unreadable folder gives none.
std::vector<std::string> listSnapshots(const std::string& dir);

// A folder a backup must never write into or restrict: "/", the top folders of the system
// (/etc, /usr, /var, …) and the home folder itself.
bool isSystemFolder(const std::string& path);

class Backups {
 public:
  explicit Backups(Store& store);
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // The setting "backupDir" trimmed, else "Sicherungen" beside the data directory (its own
  // read transaction).
  std::string backupDir() const;
  // The same inside the caller's transaction.
  std::string backupDir(const Tx& tx) const;

  // Several installations may back up into one folder. Their own snapshots are those that
  // name this installation and those that name none (made by an earlier version); listing,
  // checking the newest and pruning keep to them.
  const std::string& installation() const { return installation_; }
  // This installation's snapshot folder names in `dir`, oldest first.
  std::vector<std::string> snapshots(const std::string& dir) const;

  // Saves the store, makes one snapshot, checks it and records "backupLast". Throws for a
  // failed save, a backup folder that is a system folder or cannot be made
  // ("Sicherungsordner nicht beschreibbar: …"), and a database that cannot be copied; a
  // snapshot whose check failed is returned with Verified false. The snapshot is named
  // after the start by the store's clock; a name another installation holds is passed over
  // for the next second. Only a verified backup prunes: its own snapshots beyond
  // "backupKeep" (at least 3), and pool files that no kept snapshot of any installation
  // references (none while another installation's snapshot is unfinished).
  BackupResult create(std::string_view reason);

  // Decrypts and parses the snapshot's database with the store's key and looks for every
  // attachment entry's file in the pool. Never throws.
  BackupResult verify(const std::string& snapshot) const;

  // True while a backup runs, for the daily check's in-progress guard; `tryStartDaily`
  // claims that guard for a backup about to start (false when one runs already).
  bool running() const { return running_.load(); }
  bool tryStartDaily();
  void endDaily();

  // Whether the daily backup is due at `now` by "backupHour" (default 2; outside 0..23
  // off) and the local date of "backupLast".at.
  static bool dailyDue(const Tx& tx, const Time& now);

 private:
  struct Checked;
  Checked check(const std::string& snapshot) const;
  bool owns(const std::string& snapshot) const;
  std::string makeSnapshotFolder(const std::string& dir, const Time& start) const;
  void prune(const std::string& dir, const std::string& current);

  Store& store_;
  const std::string installation_;
  std::mutex mu_;  // held for the whole of a backup
  std::atomic<bool> running_{false};
  std::atomic<bool> daily_{false};
};

// Puts a snapshot back into a data directory, claiming the directory first (refused while a
// server or another command holds it). When the directory has a data key, the snapshot must
// decrypt and parse with it before anything changes. The previous "data.enc" and
// "data.enc.bak" are renamed aside with kRestoredAside and the local time
// ("YYYYMMDD-HHMMSS"), so that the server opens the restored database and nothing older;
// the recovery file and security-log months are copied where missing; of the attachment
// pool only the files the snapshot references are copied where missing. Key files are
// never touched. Throws Error "kein gültiger Sicherungsstand (data.enc fehlt)" and the
// failures of the steps.
void restoreBackup(const std::string& snapshot, const std::string& dataDir, const MasterKeys& keys);

}  // namespace pelkar
