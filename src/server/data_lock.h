#pragma once
// The claim on a data directory. The server keeps its whole database in memory and writes
// it back on every save, so anything another process writes into the directory meanwhile
// is silently overwritten. Every process that changes a data directory therefore holds this
// claim while it works: the server for its whole run, the offline commands (reset-password,
// import-mails, the restore commands) for theirs. A second claimant is refused at once.
//
// The claim is an exclusive advisory lock (flock) on the file ".sperre" in the directory,
// which also names the holder for the refusal message. The kernel drops it when the holder
// ends, however it ends, so a crashed server never leaves the directory blocked.

#include <string>
#include <string_view>

namespace pelkar {

class DataDirLock {
 public:
  DataDirLock() = default;
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();  // releases the claim

  bool held() const { return fd_ >= 0; }

 private:
  friend DataDirLock lockDataDir(const std::string& dir, std::string_view holder);
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The holder name of the server role; offline commands pass their command word.
inline constexpr std::string_view kServerHolder = "server";

// Claims `dir` for `holder`, creating the folder (0700) when it is missing. Throws Error
// with a German message when another process holds it (naming that process and, when the
// holder is a server, why the command must wait), or when the folder or the lock file
// cannot be created.
DataDirLock lockDataDir(const std::string& dir, std::string_view holder);

}  // namespace pelkar
