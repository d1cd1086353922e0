#pragma once
// Whole-buffer gzip (RFC 1952). Compression uses libdeflate; decompression reads every
// member of a multi-member stream one after the other, as Go's gzip reader does.

#include <string>
#include <string_view>

namespace pelkar {

// level 1 (fastest) .. 12 (libdeflate's best); 1 is what the encrypted files use.
std::string gzipCompress(std::string_view data, int level = 1);
// Throws Error "gzip: ungültiger Header" for data that is no gzip member (also after a
// member), "gzip: unerwartetes Ende der Daten" for a cut-off header, "gzip: Daten
// beschädigt" for damaged contents or a wrong checksum, and "gzip: entpackte Daten zu
// groß" for output beyond `maxOut` bytes (a guard against decompression bombs).
std::string gzipDecompress(std::string_view data, size_t maxOut = size_t(1) << 34);

}  // namespace pelkar
