/*
 * Implements the file-system interface on POSIX calls and builds whole-file replacement, exclusive
 * creation, wiping and path handling on top. The atomic writers reach the disk through the
 * FileSystem they are given: they fill a temporary file, flush and close it, move it to its final
 * name and then sync the folder, and that order is what makes the result survive a crash.
 * RegularFile and copyFile call the system directly. Interrupted opens, reads and writes are
 * retried in most places, and failures become an Error carrying the errno value.
 */
#include "base/fs.h"
#include "base/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file_stream.h"

namespace pelkar {

namespace {

// Takes errno as an argument because formatting the message may itself change it. The code travels
// in the Error, so callers can tell a missing file from other failures.
[[noreturn]] void throwErrno(std::string_view what, const std::string& path, int err) {
  std::error_code code(err, std::generic_category());
  throw Error(fmt::format("{} {}: {}", what, path, code.message()), code);
}

class PosixFile : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void append(std::string_view data) override {
    checkOpen();
    // write may accept only part of the data, so the loop drops what was taken and goes on with
    // the rest.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("Schreiben von", path_, errno);
      }
      // Without this a write that takes nothing would loop forever.
      if (n == 0) throwErrno("Schreiben von", path_, EIO);
      data.remove_prefix(size_t(n));
    }
  }

  void sync() override {
    checkOpen();
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) throwErrno("Speichern auf die Platte von", path_, errno);
    }
  }

  void close() override {
    if (fd_ < 0) return;
    int fd = fd_;
    // Cleared before the call, so that the destructor does not close the same number again if this
    // throws; by then it could belong to another file.
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR, so it is not retried.
    if (::close(fd) != 0 && errno != EINTR) throwErrno("Schließen von", path_, errno);
  }

 private:
  // close leaves fd_ at -1, so append and sync on a closed file end here with EBADF.
  void checkOpen() {
    if (fd_ < 0) throwErrno("Schreiben von", path_, EBADF);
  }
  int fd_;
  std::string path_;
};

class PosixFS : public FileSystem {
 public:
  std::string readFile(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno("Lesen von", path, errno);
    std::string out;
    struct stat st;
    // The size only serves to reserve memory. Files under /proc, for one, report 0 and still have
    // content, so the loop below reads until read returns 0.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(size_t(st.st_size));
    }
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        throwErrno("Lesen von", path, err);
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
  }

  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::unique_ptr<WritableFile> create(const std::string& path, mode_t mode) override {
    int fd;
    do {
      // The umask still clears bits from mode, and a file that exists keeps the mode it has.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno("Anlegen von", path, errno);
    return std::make_unique<PosixFile>(fd, path);
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      throwErrno("Umbenennen nach " + to + " von", from, errno);
    }
  }

  bool renameNoReplace(const std::string& from, const std::string& to) override {
    // link fails with EEXIST when the target name is taken, which makes the check and the creation
    // one step; a separate exists call would leave a gap for another process.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // The old name is now a second one; should it stay, it is only a stray copy.
      ::unlink(from.c_str());
      return true;
    }
    if (errno == EEXIST) return false;
    // File systems without hard links: an exclusive rename does the same.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EEXIST) return false;
    throwErrno("Umbenennen nach " + to + " von", from, errno);
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("Löschen von", path, errno);
  }

  void createDirs(const std::string& path, mode_t mode) override {
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return;
      throwErrno("Anlegen des Ordners", path, ENOTDIR);
    }
    // Parents come first: for "a/b/c" with only "a" present, the recursion stops at "a", then
    // makes "a/b" and last "a/b/c".
    std::string parent = dirName(path);
    // dirName gives "/" for "/" and "." for ".", and this test ends the recursion there.
    if (parent != path) createDirs(parent, mode);
    // EEXIST is accepted because another process may have made the folder since the stat, and
    // because for "a/b/" the parent step has just created "a/b".
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      throwErrno("Anlegen des Ordners", path, errno);
    }
  }

  // A rename changes the folder, not the file, so the new name is only durable once the folder
  // itself is flushed.
  void syncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno("Öffnen des Ordners", dir, errno);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // Means something only when rc is not 0; taken here because close may change errno.
    int err = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is as durable as they allow.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) throwErrno("Speichern des Ordners", dir, err);
  }

  bool overwriteZeros(const std::string& path) override {
    int fd;
    do {
      // No O_TRUNC: the old length is needed below and the zeros are to go over the existing
      // content. O_NOFOLLOW makes a symbolic link fail with ELOOP instead of wiping what it points
      // to.
      fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR) return false;
      throwErrno("Überschreiben von", path, errno);
    }
    struct stat st;
    // Checked on the open descriptor, so the answer holds for the very file that gets written,
    // even if the path is changed meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    static const char kZeros[65536] = {};
    // For 150000 bytes the writes are 65536, 65536 and 18928 long, if each is taken in full.
    off_t left = st.st_size;
    // Errors are collected here instead of thrown, so that every way out of the loops passes the
    // one close below.
    int err = 0;
    while (left > 0 && err == 0) {
      size_t chunk = size_t(std::min<off_t>(left, off_t(sizeof kZeros)));
      ssize_t n = ::write(fd, kZeros, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = errno;
      else if (n == 0)
        err = EIO;
      else
        left -= n;
    }
    while (err == 0 && ::fsync(fd) != 0) {
      if (errno != EINTR) err = errno;
    }
    ::close(fd);
    if (err != 0) throwErrno("Überschreiben von", path, err);
    return true;
  }
};

}  // namespace

// Built on the first call, which the language makes safe across threads. PosixFS has no fields, so
// callers share it without a lock.
FileSystem& realFS() {
  static PosixFS fs;
  return fs;
}

namespace {

// The one way a file comes into being whole: everything into a fresh file, flushed and
// closed before anything may move it into place.
void writeTemp(FileSystem& fs, const std::string& tmp,
               const std::function<void(WritableFile&)>& fill, mode_t mode) {
  // If fill or sync throws, the unique_ptr closes the descriptor; removing the file is left to the
  // caller.
  auto file = fs.create(tmp, mode);
  fill(*file);
  file->sync();
  file->close();
}

void writeTemp(FileSystem& fs, const std::string& tmp,
               std::initializer_list<std::string_view> parts, mode_t mode) {
  writeTemp(
      fs, tmp,
      [&](WritableFile& f) {
        for (std::string_view part : parts) f.append(part);
      },
      mode);
}

}  // namespace

void writeFileAtomic(FileSystem& fs, const std::string& path,
                     std::initializer_list<std::string_view> parts, const WriteOptions& options) {
  writeFileAtomicWith(
      fs, path,
      [&](WritableFile& f) {
        for (std::string_view part : parts) f.append(part);
      },
      options);
}

void writeFileAtomicWith(FileSystem& fs, const std::string& path,
                         const std::function<void(WritableFile&)>& fill,
                         const WriteOptions& options) {
  // The default lies next to the target because rename cannot cross file systems. The same holds
  // for a path given in options.temp.
  const std::string tmp = options.temp.empty() ? path + ".tmp" : options.temp;
  const std::string dir = dirName(path);
  // A leftover from an interrupted write would keep its old mode; start afresh.
  fs.remove(tmp);
  try {
    writeTemp(fs, tmp, fill, options.mode);
    if (options.syncDirBeforeRename) fs.syncDir(dir);
    fs.rename(tmp, path);
  } catch (...) {
    // A partial file would only take up the room that was missing in the first place.
    try {
      // Guarded by its own try so that a failed cleanup does not hide the first error, which the
      // throw below passes on.
      fs.remove(tmp);
    } catch (const std::exception&) {
    }
    throw;
  }
  fs.syncDir(dir);
}

bool createFileOnce(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode) {
  // A name of its own, so that racing creators never write into each other's file.
  const std::string tmp = path + ".tmp-" + hexEncode(randomBytes(6));
  bool won = false;
  try {
    writeTemp(fs, tmp, {data}, mode);
    // A false result is no error: the name was taken and the temporary file is still there, so it
    // is removed below.
    won = fs.renameNoReplace(tmp, path);
  } catch (...) {
    try {
      fs.remove(tmp);
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!won) {
    try {
      fs.remove(tmp);
    } catch (const std::exception&) {
    }
  }
  // Also when another was first: its file must be durable before this caller relies on it.
  fs.syncDir(dirName(path));
  return won;
}

std::string readFile(const std::string& path) {
  return realFS().readFile(path);
}

RegularFile RegularFile::open(const std::string& path) {
  RegularFile f;
  f.path_ = path;
  // O_NOCTTY: a terminal named by mistake must not become ours.
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A missing path does not throw; the caller gets the object with no descriptor and its kind
    // unchanged.
    if (err == ENOENT || err == ENOTDIR) return f;
    // A socket cannot be opened at all, nor a device without its driver.
    if (err == ENXIO) {
      struct stat st {};
      f.kind_ = Kind::other;
      f.what_ = ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? "Socket" : "Gerät";
      return f;
    }
    throwErrno("Lesen von", path, err);
  }
  struct stat st {};
  // The kind comes from the descriptor, not the path, so it describes the file that read will use.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throwErrno("Lesen von", path, err);
  }
  if (S_ISREG(st.st_mode)) {
    // Only a regular file keeps its descriptor. For the other kinds it is closed below, and read
    // on them throws EBADF.
    f.fd_ = fd;
    f.kind_ = Kind::regular;
    f.size_ = int64_t(st.st_size);
    return f;
  }
  ::close(fd);
  if (S_ISDIR(st.st_mode)) {
    f.kind_ = Kind::directory;
  } else {
    f.kind_ = Kind::other;
    f.what_ = S_ISFIFO(st.st_mode) ? "FIFO" : S_ISSOCK(st.st_mode) ? "Socket" : "Gerät";
  }
  return f;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      what_(other.what_),
      size_(other.size_),
      path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Moving an object onto itself would otherwise close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    what_ = other.what_;
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer than n bytes; for n above 0, a result of 0 means the end of the file.
size_t RegularFile::read(char* data, size_t n) {
  if (fd_ < 0) throwErrno("Lesen von", path_, EBADF);
  for (;;) {
    const ssize_t got = ::read(fd_, data, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) throwErrno("Lesen von", path_, errno);
  }
}

void wipeFile(FileSystem& fs, const std::string& path) {
  // Stays true when overwriting throws, so the delete below still happens; only a false result
  // from overwriteZeros prevents it.
  bool regular = true;
  try {
    regular = fs.overwriteZeros(path);
  } catch (const std::exception&) {
    // Deleted all the same: a plain copy must not stay in place because a block would not
    // take the zeros.
  }
  if (!regular) return;
  try {
    fs.remove(path);
  } catch (const std::exception&) {
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // An absolute b does not replace a: "a" and "/b" join to "a//b", which cleans to "a/b".
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string cleanPath(std::string_view path) {
  // filepath.Clean: one slash between names, no "." names, ".." removed with the name
  // before it, "." for an empty result.
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // "/a/../../c" becomes "/c", since nothing lies above the root, while "a/../../c" becomes
      // "../c". A ".." already kept is not a name, so another one is added after it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/" gives "b"; a path of slashes alone has been cut down to one and gives "/".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in so that "/a" yields "/" and not ".". A trailing slash counts as well:
  // "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

void copyFile(const std::string& source, const std::string& target, mode_t mode, mode_t dirMode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    throw Error(fmt::format("{}: {}", source, std::strerror(errno)),
                std::error_code(errno, std::generic_category()));
  // Closes the source on every way out, also when createDirs throws; the output descriptor is
  // closed by hand.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  realFS().createDirs(dirName(target), dirMode);
  const std::string tmp = target + ".tmp";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0)
    throw Error(fmt::format("{}: {}", tmp, std::strerror(errno)),
                std::error_code(errno, std::generic_category()));
  // The mode is set on the open file, so the umask does not narrow it and nobody sees the
  // temporary file with more rights than asked.
  if (::fchmod(out, mode) != 0) {
    const int err = errno;
    ::close(out);
    throw Error(fmt::format("{}: {}", tmp, std::strerror(err)),
                std::error_code(err, std::generic_category()));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(out);
      throw Error(fmt::format("{}: {}", source, std::strerror(err)),
                  std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    // Each round starts at the first byte not yet written, since write may take less than asked.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::close(out);
        throw Error(fmt::format("{}: {}", tmp, std::strerror(err)),
                    std::error_code(err, std::generic_category()));
      }
      done += w;
    }
  }
  (void)::fsync(out);
  ::close(out);
  // Up to this point the target keeps its previous content, as all bytes went to the temporary
  // file.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    throw Error(fmt::format("{}: {}", target, std::strerror(errno)),
                std::error_code(errno, std::generic_category()));
  }
}

}  // namespace pelkar
