#pragma once
// The file-system seam. Every file write that must not lose data goes through a
// `FileSystem`, so that tests can make any single step fail (disk full, failed flush, a
// crash between write and rename) and check that the last good file survives.
// Failures throw Error with the system's message and its error code.

#include <sys/types.h>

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
  virtual void remove(const std::string& path) = 0;  // a missing file is no error
  virtual void createDirs(const std::string& path, mode_t mode) = 0;
  virtual void syncDir(const std::string& dir) = 0;
};

// The real file system. Thread-safe; lives for the whole process.
FileSystem& realFS();

// Writes `path` + ".tmp" with `mode`, flushes it, renames it over `path` and syncs the
// folder, so the file is either wholly replaced or left as it was. A failure leaves the
// temporary file behind and the previous file untouched.
void writeFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                     mode_t mode = 0600);
inline void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600) {
  writeFileAtomic(realFS(), path, data, mode);
}

std::string readFile(const std::string& path);  // throws Error (notFound() for ENOENT)
// Overwrites a regular file with zeros in 64 KiB blocks, flushes and deletes it. A folder
// or a missing path is left alone; every failure is ignored.
void wipeFile(const std::string& path);

// filepath.Join, filepath.Base, filepath.Dir and filepath.Clean for "/"-separated paths.
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
std::string cleanPath(std::string_view path);

}  // namespace pelkar
