#pragma once
// Files whose contents need not be held whole: a regular file read piece by piece, and a
// file written atomically piece by piece (as writeFileAtomic, base/fs.h, writes a whole
// one). Failures throw Error with the system's message and its error code.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace pelkar {

// Where contents are read from piece by piece: each call fills up to `size` bytes and
// returns how many, 0 at the end; throws Error on failure.
using ChunkSource = std::function<size_t(char* data, size_t size)>;

// writeFileAtomic with the contents made by `fill`, which appends them to the temporary
// file and may throw: the write then fails as a failed step would, leaving the previous
// file untouched.
void writeFileAtomicWith(FileSystem& fs, const std::string& path,
                         const std::function<void(WritableFile&)>& fill,
                         const WriteOptions& options = {});

// A file of the real file system opened for reading only when it is a regular file. The
// path is opened read-only and non-blocking, so that neither a FIFO without a writer nor a
// device can hold the caller, and fstat of that very descriptor decides what it is: what is
// read later is what was judged, even when the path is replaced meanwhile. Not for use by
// several threads at once.
class RegularFile {
 public:
  enum class Kind { missing, directory, regular, other };

  // Missing (ENOENT, ENOTDIR), a folder and anything that is no regular file (a device, a
  // FIFO, a socket) give a closed file of that kind; every other failure to open throws
  // Error "Lesen von PATH: …".
  static RegularFile open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  ~RegularFile();

  Kind kind() const { return kind_; }
  // For Kind::other: "Gerät", "FIFO" or "Socket", as an operator is told.
  std::string_view what() const { return what_; }
  int64_t size() const { return size_; }  // at the time of the open
  // Up to `n` bytes into `data`, 0 at the end; Error for a failed read or a closed file.
  size_t read(char* data, size_t n);

 private:
  RegularFile() = default;
  int fd_ = -1;
  Kind kind_ = Kind::missing;
  std::string_view what_;
  int64_t size_ = 0;
  std::string path_;
};

}  // namespace pelkar
