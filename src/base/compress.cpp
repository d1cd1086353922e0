#include "base/compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/error.h"

namespace pelkar {

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Deflate never expands data by more than this factor in the other direction, so a size
// hint beyond it is a lie.
constexpr size_t kMaxRatio = 1032;

enum class Header { kOk, kTruncated, kBad };

// libdeflate reports every fault as "bad data"; checking the member header first tells a
// file that is no gzip at all from one whose contents are damaged.
Header checkHeader(std::string_view in) {
  auto at = [&](size_t i) { return uint8_t(in[i]); };
  if (in.size() < 10)
    return in.size() >= 2 && (at(0) != 0x1f || at(1) != 0x8b) ? Header::kBad : Header::kTruncated;
  if (at(0) != 0x1f || at(1) != 0x8b || at(2) != 8 || (at(3) & 0xe0) != 0) return Header::kBad;
  const uint8_t flags = at(3);
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (pos + 2 > in.size()) return Header::kTruncated;
    pos += 2 + (size_t(at(pos)) | size_t(at(pos + 1)) << 8);
  }
  for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    while (pos < in.size() && in[pos] != '\0') ++pos;
    if (pos >= in.size()) return Header::kTruncated;
    ++pos;
  }
  if (flags & 0x02) pos += 2;  // FHCRC
  return pos > in.size() ? Header::kTruncated : Header::kOk;
}

}  // namespace

std::string gzipCompress(std::string_view data, int level) {
  level = std::clamp(level, 1, 12);
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
  if (!c) throw Error("gzip: kein Speicher für den Kompressor");
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) throw Error("gzip: Komprimierung fehlgeschlagen");
  out.resize(n);
  return out;
}

std::string zlibCompress(std::string_view data, int level) {
  level = std::clamp(level, 1, 12);
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
  if (!c) throw Error("zlib: kein Speicher für den Kompressor");
  std::string out(libdeflate_zlib_compress_bound(c.get(), data.size()), '\0');
  size_t n = libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) throw Error("zlib: Komprimierung fehlgeschlagen");
  out.resize(n);
  return out;
}

std::string gzipDecompress(std::string_view data, size_t maxOut) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) throw Error("gzip: kein Speicher für den Dekompressor");

  // The last member's trailer holds its size modulo 2^32: right for the usual single
  // member, and only a first guess otherwise.
  size_t guess = data.size() * 4;
  if (data.size() >= 18) {
    const auto* t = reinterpret_cast<const uint8_t*>(data.data() + data.size() - 4);
    guess =
        std::max(guess, size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24);
  }
  // A forged trailer must not make us reserve gigabytes up front; beyond this the buffer
  // grows as the data proves it needs to.
  const size_t trusted = std::max(data.size() * 64, size_t(64) << 20);
  guess = std::min({guess, data.size() * kMaxRatio, trusted, maxOut});
  std::string out(std::max<size_t>(guess, 64), '\0');

  size_t used = 0;
  std::string_view in = data;
  do {
    switch (checkHeader(in)) {
      case Header::kBad:
        throw Error("gzip: ungültiger Header");
      case Header::kTruncated:
        throw Error("gzip: unerwartetes Ende der Daten");
      case Header::kOk:
        break;
    }
    size_t inUsed = 0, outUsed = 0;
    libdeflate_result r;
    while (true) {
      size_t avail = std::min(out.size(), maxOut) - used;
      r = libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data() + used, avail,
                                        &inUsed, &outUsed);
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) break;
      if (out.size() >= maxOut) throw Error("gzip: entpackte Daten zu groß");
      out.resize(std::min(std::max(out.size() * 2, out.size() + 4096), maxOut));
    }
    if (r != LIBDEFLATE_SUCCESS) throw Error("gzip: Daten beschädigt");
    used += outUsed;
    in.remove_prefix(inUsed);
  } while (!in.empty());
  out.resize(used);
  return out;
}

struct GzipWriter::Stream {
  z_stream s{};
};

GzipWriter::GzipWriter(Sink out, int level)
    : z_(std::make_unique<Stream>()), out_(std::move(out)), buf_(size_t(64) << 10, '\0') {
  // Window bits 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z_->s, std::clamp(level, 1, 9), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Error("gzip: kein Speicher für den Kompressor");
  }
}

GzipWriter::~GzipWriter() {
  deflateEnd(&z_->s);
}

void GzipWriter::pump(int flush) {
  z_stream& s = z_->s;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf_.data());
    s.avail_out = uInt(buf_.size());
    const int rc = deflate(&s, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip: Komprimierung fehlgeschlagen");
    const size_t n = buf_.size() - s.avail_out;
    if (n > 0) out_(std::string_view(buf_.data(), n));
    if (rc == Z_STREAM_END) return;
  } while (s.avail_out == 0 || (flush == Z_FINISH));
}

void GzipWriter::write(std::string_view data) {
  if (finished_) throw Error("gzip: Strom schon beendet");
  z_stream& s = z_->s;
  while (!data.empty()) {
    // avail_in is 32 bits wide.
    const size_t piece = std::min(data.size(), size_t(1) << 30);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = uInt(piece);
    pump(Z_NO_FLUSH);
    data.remove_prefix(piece);
  }
}

void GzipWriter::finish() {
  if (finished_) return;
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  pump(Z_FINISH);
  finished_ = true;
}

}  // namespace pelkar
