#pragma once
// A file system for tests that works on the real disk and can make it misbehave:
//  - failAt(n): the nth changing operation (create, append, sync, close, rename,
//    renameNoReplace, remove, createDirs, syncDir, overwriteZeros) fails as a full disk
//    does; a failing append writes the first half of its data first, as a short write
//    before ENOSPC does. Reads never fail.
//  - crash(): leaves the disk as a power loss at this moment would. Data appended to a file
//    after its last sync() is lost. A name created, renamed or removed since the last
//    syncDir() of its folder returns to what it was then (the earlier file with the data
//    synced into it, or nothing). overwriteZeros counts as synced. Folders are never lost.
//    What was on disk before this object first touched a name counts as durable. Files
//    open at the crash fail on every later call.
// Use one FaultFS for everything that writes the files in question, including the
// processes "started" after a crash (a reopened store); writes that bypass it are not seen.
// Thread-safe.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace pelkar::testing {

class FaultFS : public FileSystem {
 public:
  // Starts counting afresh; 0 fails nothing.
  void failAt(int n);
  // Changing operations since the last failAt, the failing one included.
  int count() const;
  void crash();

  std::string readFile(const std::string& path) override;
  bool exists(const std::string& path) override;
  std::unique_ptr<WritableFile> create(const std::string& path, mode_t mode) override;
  void rename(const std::string& from, const std::string& to) override;
  bool renameNoReplace(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void createDirs(const std::string& path, mode_t mode) override;
  void syncDir(const std::string& dir) override;
  bool overwriteZeros(const std::string& path) override;

 private:
  class File;
  struct Inode {
    std::string data;    // what the file holds now
    std::string synced;  // what a crash leaves of it
    mode_t mode = 0600;
  };
  using Entry = std::optional<size_t>;  // an inode, or no file under the name

  // Counts one changing operation; true when it is the one to fail.
  bool failsNow();
  // The name's entry, taken from the disk (as durable) when seen for the first time.
  // Call before the real operation changes the name. mu_ is held.
  Entry& touch(const std::string& path);

  mutable std::mutex mu_;
  int count_ = 0;
  int failAt_ = 0;
  int generation_ = 0;  // raised by crash(): older open files are dead
  std::vector<Inode> inodes_;
  std::map<std::string, Entry> now_;      // every name touched so far, as it is now
  std::map<std::string, Entry> durable_;  // the same names as a crash would leave them
};

}  // namespace pelkar::testing
