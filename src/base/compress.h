#pragma once
// Whole-buffer gzip (RFC 1952). Compression uses libdeflate; decompression reads every
// member of a multi-member stream one after the other, as Go's gzip reader does. Contents
// that arrive in pieces and need not be held whole are compressed by GzipWriter (zlib).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelkar {

// level 1 (fastest) .. 12 (libdeflate's best); 1 is what the encrypted files use.
std::string gzipCompress(std::string_view data, int level = 1);
// The zlib format (RFC 1950) of the same compression, no preset dictionary.
std::string zlibCompress(std::string_view data, int level = 9);
// Throws Error "gzip: ungültiger Header" for data that is no gzip member (also after a
// member), "gzip: unerwartetes Ende der Daten" for a cut-off header, "gzip: Daten
// beschädigt" for damaged contents or a wrong checksum, and "gzip: entpackte Daten zu
// groß" for output beyond `maxOut` bytes (a guard against decompression bombs).
std::string gzipDecompress(std::string_view data, size_t maxOut = size_t(1) << 34);

// One gzip member written piece by piece: the compressed bytes go to `out` as they come
// (in pieces of at most 64 KiB, from a buffer the writer reuses), so memory stays the same
// whatever the length of the contents. Not for use by several threads at once. Throws
// Error when zlib fails; whatever `out` throws passes through.
class GzipWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  // level 1 (fastest) .. 9.
  GzipWriter(Sink out, int level = 1);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data);
  // Ends the member (its trailer included); nothing may be written after it.
  void finish();

 private:
  struct Stream;
  void pump(int flush);
  std::unique_ptr<Stream> z_;
  Sink out_;
  std::string buf_;
  bool finished_ = false;
};

}  // namespace pelkar
