#pragma once
// ZIP archives (PKWARE), written front to back to any sink: entries in the order they are
// added, each with its own time, Unix permission bits and compression, ZIP64 records where an
// entry or the archive passes 4 GiB or 65535 entries. An entry's content streams through, so
// an archive of any size takes no more memory than the deflate state. Office documents, the
// helper app archives, the export packages and the file downloads all write through it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

class ZipWriter {
 public:
  // Receives the archive's bytes in order; an exception it throws ends the writing.
  using Sink = std::function<void(std::string_view)>;
  // Every failure of the writer's own throws Error with `errorPrefix` before its reason.
  explicit ZipWriter(Sink sink,
                     std::string errorPrefix = "ZIP-Archiv konnte nicht geschrieben werden: ");
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a file entry (ending the open one); a zero time means now, stored as local time.
  void begin(const std::string& name, std::time_t mtime = 0, bool deflate = true,
             unsigned mode = 0644);
  void write(std::string_view data);
  // A folder entry; `name` ends in "/".
  void addDir(const std::string& name, std::time_t mtime = 0, unsigned mode = 0755);
  // Ends the open entry and writes the central directory; nothing may be added afterwards.
  void close();
  int64_t written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// An archive in memory, for the callers whose whole result is one string.
class memZip {
 public:
  explicit memZip(std::string errorPrefix = "ZIP-Archiv konnte nicht geschrieben werden: ");
  ~memZip();
  memZip(const memZip&) = delete;
  memZip& operator=(const memZip&) = delete;

  // A file entry. A zero time means now.
  void add(std::string name, std::string data, unsigned mode = 0644, bool deflate = true,
           std::time_t mtime = 0);
  // A folder entry; `name` ends in "/".
  void addDir(std::string name, unsigned mode = 0755, std::time_t mtime = 0);
  // The archive's bytes; nothing may be added afterwards.
  std::string finish();

 private:
  std::string out_;
  ZipWriter w_;
};

}  // namespace pelkar
