#pragma once
// A ZIP archive written in memory, entries in the order they are added, each with its own
// time, Unix permission bits and compression. Office documents, the helper app archives and
// the export packages all write through it.

#include <ctime>
#include <memory>
#include <string>

namespace pelkar {

class memZip {
 public:
  // Every failure throws Error with `errorPrefix` before libzip's reason.
  explicit memZip(std::string errorPrefix = "ZIP-Archiv konnte nicht geschrieben werden: ");
  ~memZip();
  memZip(const memZip&) = delete;
  memZip& operator=(const memZip&) = delete;

  // A file entry; the archive keeps the data until finish(). A zero time means now.
  void add(std::string name, std::string data, unsigned mode = 0644, bool deflate = true,
           std::time_t mtime = 0);
  // A folder entry; `name` ends in "/".
  void addDir(std::string name, unsigned mode = 0755, std::time_t mtime = 0);
  // The archive's bytes; nothing may be added afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace pelkar
