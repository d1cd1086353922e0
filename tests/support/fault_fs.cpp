/*
 * Carries out file operations on the real disk while keeping a model of what a power loss would
 * leave. Names map to inode indices in two tables: now_ follows changes at once, durable_ is
 * brought level by syncDir, and an inode likewise holds current and synced bytes. A call that
 * changes a name takes mu_, asks failsNow, lets touch record the old state, then changes disk and
 * model. crash rebuilds the disk from durable_ and the synced bytes.
 */
#include "support/fault_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"

namespace pelkar::testing {
namespace {

[[noreturn]] void diskFull() {
  throw Error("Auf dem Gerät ist kein Speicherplatz mehr verfügbar",
              std::error_code(ENOSPC, std::generic_category()));
}

// lstat does not follow links, so a symbolic link counts as no regular file.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

class FaultFS::File : public WritableFile {
 public:
  File(FaultFS& fs, std::unique_ptr<WritableFile> real, size_t inode)
      : fs_(fs), real_(std::move(real)), inode_(inode), generation_(fs.generation_) {}

  void append(std::string_view data) override {
    std::lock_guard lock(fs_.mu_);
    checkAlive();
    const bool fail = fs_.failsNow();
    // Of 5 bytes, 2 are written; disk and model get the same shortened part before the error is
    // thrown.
    if (fail) data = data.substr(0, data.size() / 2);
    real_->append(data);
    fs_.inodes_[inode_].data += data;
    if (fail) diskFull();
  }

  void sync() override {
    std::lock_guard lock(fs_.mu_);
    checkAlive();
    if (fs_.failsNow()) diskFull();
    real_->sync();
    Inode& n = fs_.inodes_[inode_];
    // Makes the contents durable but not the name: a newly created file still vanishes in a crash
    // until syncDir runs on its folder.
    n.synced = n.data;
  }

  void close() override {
    std::lock_guard lock(fs_.mu_);
    checkAlive();
    if (fs_.failsNow()) diskFull();
    real_->close();
  }

 private:
  void checkAlive() const {
    if (generation_ != fs_.generation_) throw Error("Datei war beim Absturz offen");
  }

  // A plain reference, so the FaultFS must outlive the files it handed out.
  FaultFS& fs_;
  std::unique_ptr<WritableFile> real_;
  size_t inode_;
  int generation_;
};

void FaultFS::failAt(int n) {
  std::lock_guard lock(mu_);
  count_ = 0;
  failAt_ = n;
}

int FaultFS::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool FaultFS::failsNow() {
  // The count rises before the comparison, so 0 never matches; with failAt_ at 3 the third call
  // fails and the fourth goes through.
  return ++count_ == failAt_;
}

FaultFS::Entry& FaultFS::touch(const std::string& path) {
  const std::string key = cleanPath(path);
  // A known name is not read from disk again, as unsynced bytes there would then pass as durable.
  if (auto it = now_.find(key); it != now_.end()) return it->second;
  Entry e;
  if (isRegularFile(key)) {
    struct stat st {};
    ::stat(key.c_str(), &st);
    std::string data = realFS().readFile(key);
    inodes_.push_back(Inode{data, data, mode_t(st.st_mode & 07777)});
    e = inodes_.size() - 1;
  }
  durable_[key] = e;
  return now_[key] = e;
}

void FaultFS::crash() {
  std::lock_guard lock(mu_);
  ++generation_;
  for (const auto& [path, e] : durable_) {
    const bool present = isRegularFile(path);
    if (e) {
      // Written afresh, so that the mode is the inode's and no other name shares the file.
      if (present) realFS().remove(path);
      const Inode& n = inodes_[*e];
      auto f = realFS().create(path, n.mode);
      f->append(n.synced);
      f->close();
    } else if (present) {
      realFS().remove(path);
    }
  }
  now_ = durable_;
  for (Inode& n : inodes_) n.data = n.synced;
}

std::string FaultFS::readFile(const std::string& path) {
  return realFS().readFile(path);
}

bool FaultFS::exists(const std::string& path) {
  return realFS().exists(path);
}

std::unique_ptr<WritableFile> FaultFS::create(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  // Map references stay valid while names are added; inodes are held by index because push_back
  // may move them.
  Entry& e = touch(path);
  auto real = realFS().create(path, mode);
  if (e) {
    inodes_[*e].data.clear();  // emptied, but not on the disk before a sync
  } else {
    inodes_.push_back(Inode{"", "", mode});
    e = inodes_.size() - 1;
  }
  return std::make_unique<File>(*this, std::move(real), *e);
}

void FaultFS::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  // With one name, src and dst would be the same entry, and src.reset() would forget a file that
  // still exists.
  if (cleanPath(from) == cleanPath(to)) return realFS().rename(from, to);
  Entry& src = touch(from);
  Entry& dst = touch(to);
  realFS().rename(from, to);
  dst = src;
  src.reset();
}

bool FaultFS::renameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  if (cleanPath(from) == cleanPath(to)) return realFS().renameNoReplace(from, to);
  Entry& src = touch(from);
  Entry& dst = touch(to);
  if (!realFS().renameNoReplace(from, to)) return false;
  dst = src;
  src.reset();
  return true;
}

void FaultFS::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  Entry& e = touch(path);
  realFS().remove(path);
  // The empty entry stays in now_, so that a later syncDir can carry the removal into durable_.
  e.reset();
}

void FaultFS::createDirs(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  realFS().createDirs(path, mode);
}

void FaultFS::syncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  realFS().syncDir(dir);
  const std::string folder = cleanPath(dir);
  for (const auto& [path, e] : now_) {
    // Copies the inode index, not its bytes: for a new file, create, append and syncDir without
    // sync leave an empty file after a crash.
    if (dirName(path) == folder) durable_[path] = e;
  }
}

bool FaultFS::overwriteZeros(const std::string& path) {
  std::lock_guard lock(mu_);
  if (failsNow()) diskFull();
  Entry& e = touch(path);
  if (!realFS().overwriteZeros(path)) return false;
  if (e) {
    Inode& n = inodes_[*e];
    n.data.assign(n.data.size(), '\0');
    n.synced = n.data;
  }
  return true;
}

}  // namespace pelkar::testing
