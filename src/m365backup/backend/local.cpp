#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/unique_fd.h"
#include "m365backup/backend/store.h"

namespace pelkar {

namespace {

[[noreturn]] void throwSys(const std::string& what, const std::string& path, int err) {
  throw Error(fmt::format("{} {}: {}", what, path, std::strerror(err)),
              std::error_code(err, std::generic_category()));
}

// Walks `dir` (whose key so far is `rel`) and gathers the keys of its files. A name that
// vanished while walking is skipped, so a root that does not exist yet gives nothing.
void walk(const std::string& dir, const std::string& rel, const std::string& prefix,
          std::vector<std::string>& keys) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return;
    throwSys("Lesen des Ordners", dir, errno);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throwSys("Lesen des Ordners", dir, err);
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throwSys("Prüfen der Datei", full, errno);
    }
    const std::string key = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      walk(full, key, prefix, keys);
      continue;
    }
    // Unfinished writes keep their data under a ".tmp" name until they are moved into place.
    if (name.find(".tmp") != std::string::npos) continue;
    if (key.starts_with(prefix)) keys.push_back(key);
  }
}

}  // namespace

mbLocalStore::mbLocalStore(std::string root) : mbLocalStore(std::move(root), realFS()) {}

mbLocalStore::mbLocalStore(std::string root, FileSystem& fs) : root_(std::move(root)), fs_(&fs) {}

void mbCheckLocalKey(const std::string& key) {
  // A NUL would cut the name short at the system call, and a backslash is a separator where
  // these folders may be copied to; both would name another file than the key.
  if (key.empty() || key.front() == '/' || key.find("..") != std::string::npos ||
      key.find('\0') != std::string::npos || key.find('\\') != std::string::npos) {
    throw Error("ungültiger Schlüssel");
  }
}

std::string mbLocalStore::path(const std::string& key) const {
  mbCheckLocalKey(key);
  return joinPath(root_, key);
}

std::string mbLocalStore::Name() const {
  return "Verzeichnis " + root_;
}

void mbLocalStore::Extend(const CancelCtx&, const std::string& key, const Time&) {
  (void)path(key);
}

void mbLocalStore::Put(const CancelCtx&, const std::string& key, std::string_view data) {
  const std::string p = path(key);
  // Another writer may have placed the object already, or place it while this one writes:
  // either way the object there wins.
  auto alreadyThere = [&] {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) == data.size()) return true;
    throw Error(fmt::format("{} existiert bereits (Überschreiben nicht erlaubt)", key));
  };
  if (alreadyThere()) return;
  if (requireRoot_) {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw Error(fmt::format(
          "Speicherordner {} fehlt (Datenträger nicht eingebunden?) – nichts geschrieben, der "
          "Ordner wird nicht neu angelegt",
          root_));
    }
  }
  fs_->createDirs(dirName(p), 0700);
  const std::string tmp = p + ".tmp" + randHexN(6);
  bool placed = false;
  try {
    auto f = fs_->create(tmp, 0600);
    f->append(data);
    f->sync();
    f->close();
    placed = fs_->renameNoReplace(tmp, p);
    // A Put that returned is in the store for good: the repository writes an index only
    // after its packs, and a snapshot only after its index, so the names must last in order.
    if (placed) {
      try {
        fs_->syncDir(dirName(p));
      } catch (...) {
        // Not known to last: taken back, so that a failed Put leaves no object.
        try {
          fs_->remove(p);
        } catch (const std::exception&) {
        }
        throw;
      }
    }
  } catch (...) {
    try {
      fs_->remove(tmp);
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!placed) {
    try {
      fs_->remove(tmp);
    } catch (const std::exception&) {
    }
    if (alreadyThere()) return;
    throw Error(fmt::format("{} existiert bereits (Überschreiben nicht erlaubt)", key));
  }
  // Read-only as a reminder to people and tools; the write-once rule above does not rely on it.
  (void)::chmod(p.c_str(), 0400);
}

std::string mbLocalStore::Get(const CancelCtx&, const std::string& key) {
  const std::string p = path(key);
  try {
    return fs_->readFile(p);
  } catch (const Error& e) {
    if (e.notFound()) throw mbNotFoundError();
    throw;
  }
}

std::string mbLocalStore::GetRange(const CancelCtx&, const std::string& key, int64_t offset,
                                   int64_t count) {
  const std::string p = path(key);
  if (offset < 0 || count < 0) throw Error("ungültiger Bereich");
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) throw mbNotFoundError();
    throwSys("Öffnen der Datei", p, errno);
  }
  UniqueFd file(fd);
  // A range past the end fails before its buffer is allocated: a damaged index entry must
  // not be able to ask for gigabytes.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwSys("Prüfen der Datei", p, errno);
  if (offset > st.st_size || count > st.st_size - offset) {
    throw Error("unerwartetes Ende der Datei");
  }
  std::string out(size_t(count), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, off_t(offset) + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSys("Lesen der Datei", p, errno);
    }
    if (n == 0) throw Error("unerwartetes Ende der Datei");
    done += size_t(n);
  }
  return out;
}

std::vector<std::string> mbLocalStore::List(const CancelCtx&, const std::string& prefix) {
  std::vector<std::string> keys;
  walk(cleanPath(root_), "", prefix, keys);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void mbLocalStore::Delete(const CancelCtx&, const std::string& key) {
  const std::string p = path(key);
  (void)::chmod(p.c_str(), 0600);
  fs_->remove(p);
}

void mbRequireRoot(mbStore& st) {
  if (auto* local = dynamic_cast<mbLocalStore*>(&st)) local->requireRoot();
}

}  // namespace pelkar
