#pragma once
// Serving files: an in-memory file set (the embedded front end) behind a file server with
// the rules of Go's http.FileServer, and downloads of one blob or one file on disk with the
// rules of http.ServeContent ("Last-Modified", conditional requests answered 304, a single
// byte range answered 206, HEAD without a body).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace pelkar {

// Named files in slash-separated folders ("index.html", "portal/index.html"). Filled once,
// then only read, from any number of threads.
class FileSet {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct File {
    std::string_view data;
    TimePoint modTime;  // the epoch means unknown: no "Last-Modified", no 304
  };

  // Throws Error for an invalid name (empty, leading or trailing "/", empty, "." or ".."
  // elements) and for one that clashes with an existing file or folder.
  void add(std::string name, std::string data, TimePoint modTime = {});
  // The same without a copy: `data` must outlive the set (static storage).
  void addStatic(std::string name, std::string_view data, TimePoint modTime = {});

  const File* find(std::string_view name) const;  // nullptr when missing
  bool isDir(std::string_view name) const;        // "" is the root
  // The entries directly inside folder `dir`, sorted by name; sub-folders end in "/".
  std::vector<std::string> list(std::string_view dir) const;
  size_t size() const { return files_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> owned;
    File file;
  };
  void insert(std::string name, Entry entry);
  std::map<std::string, Entry, std::less<>> files_;
};

// The file server over a set: a folder path serves the folder's "index.html", a path
// ending in "/index.html" is redirected to "./", a folder named without its final "/" gets
// it added by a redirect, a folder without an index page is listed, a missing file is 404.
Handler fileServer(std::shared_ptr<const FileSet> files);

// The content type for a file name's extension ("text/html; charset=utf-8" for ".html"),
// "" when the extension is unknown.
std::string mimeTypeByExtension(std::string_view name);

// http.ServeContent over bytes in memory. The content type comes from `name`'s extension
// unless the handler set one.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content, FileSet::TimePoint modTime);

// The "Content-Disposition" value of every download: attachment; filename="…", with the
// name made safe for the header whatever the caller passes. Quotes, backslashes, control
// characters, line and paragraph separators and "/" become "_" in both forms; characters
// outside ASCII and "%" become "_" in the quoted ASCII name, and when that changed the
// name, the exact name follows as RFC 5987 filename*=UTF-8''… (invalid UTF-8 as U+FFFD).
std::string contentDisposition(std::string_view fileName);
// A text for any other header (a name or hash beside the download): the bytes below U+0020
// and DEL left out, so a stored value cannot end the header or begin another.
std::string headerText(std::string_view value);

// A download: contentDisposition(downloadName), the content type of its extension (unless
// set), then serveContent's rules.
void serveDownload(ResponseWriter& w, const Request& r, std::string_view downloadName,
                   std::string_view content, FileSet::TimePoint modTime);
// The same for a file on disk (the running executable, say), streamed in pieces, with the
// file's modification time. Throws Error, before answering, when the file cannot be opened
// (notFound() for a missing one) or is a folder.
void serveFileDownload(ResponseWriter& w, const Request& r, const std::string& path,
                       std::string_view downloadName);

}  // namespace pelkar
