#pragma once
// The file-system seam. Every file write that must not lose data goes through a
// `FileSystem`, so that tests can make any single step fail (disk full, failed flush, a
// crash between write and rename) and check that the last good file survives.
// Failures throw Error with the system's message and its error code.

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace pelkar {

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void append(std::string_view data) = 0;
  virtual void sync() = 0;   // flush to the disk
  virtual void close() = 0;  // idempotent; the destructor closes too, ignoring errors
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::string readFile(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  // Creates the file or empties it; `mode` applies to a new file.
  virtual std::unique_ptr<WritableFile> create(const std::string& path, mode_t mode) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` unless `to` exists, also when several processes race for the
  // name: true when renamed, false (and `from` left as it was) when `to` was there first.
  virtual bool renameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;  // a missing file is no error
  virtual void createDirs(const std::string& path, mode_t mode) = 0;
  virtual void syncDir(const std::string& dir) = 0;
  // Overwrites the regular file `path` in place with zeros over its whole length and
  // flushes it. False, with nothing done, when `path` is missing or is no regular file (a
  // folder, a symbolic link). Throws when opening, a write or the flush fails.
  virtual bool overwriteZeros(const std::string& path) = 0;
};

// The real file system. Thread-safe; lives for the whole process.
FileSystem& realFS();

struct WriteOptions {
  mode_t mode = 0600;  // of the new file
  // The temporary file; empty means `path` + ".tmp".
  std::string temp;
  // Also syncs the folder before the rename, so that the new name is durable before it
  // takes the old one's place (for files whose loss orphans everything else).
  bool syncDirBeforeRename = false;
};

// Writes `parts` one after the other to a fresh temporary file, flushes and closes it,
// renames it over `path` and syncs the folder, so that the file is either wholly replaced
// or left as it was, also across a crash. A stale temporary file is removed first (it
// would keep its old mode). A failure removes the temporary file again as far as it can
// and leaves the previous file untouched.
void writeFileAtomic(FileSystem& fs, const std::string& path,
                     std::initializer_list<std::string_view> parts, const WriteOptions& options);
inline void writeFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                            mode_t mode = 0600) {
  writeFileAtomic(fs, path, {data}, WriteOptions{.mode = mode});
}
inline void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600) {
  writeFileAtomic(realFS(), path, data, mode);
}

// Creates `path` holding `data` unless it exists: true when this call created it, false
// when it was there already (or another process was first). The data goes to a temporary
// file of this call's own (`path` + ".tmp-" + 12 random hex digits), is flushed, then
// moved into place without replacing anything, and the folder is synced in either case;
// nobody ever sees a partial file. A failure removes the temporary file again as far as
// it can and throws.
bool createFileOnce(FileSystem& fs, const std::string& path, std::string_view data,
                    mode_t mode = 0600);

std::string readFile(const std::string& path);  // throws Error (notFound() for ENOENT)
// Overwrites a regular file with zeros (FileSystem::overwriteZeros) and deletes it, so that
// its contents do not linger in free blocks. A folder, a symbolic link or a missing path is
// left alone; every failure is ignored, and a file whose overwriting failed is deleted all
// the same.
void wipeFile(FileSystem& fs, const std::string& path);
inline void wipeFile(const std::string& path) {
  wipeFile(realFS(), path);
}

// filepath.Join, filepath.Base, filepath.Dir and filepath.Clean for "/"-separated paths.
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
std::string cleanPath(std::string_view path);

}  // namespace pelkar
