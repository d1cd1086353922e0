/*
 * Writes a ZIP archive strictly forwards, so nothing handed to the sink is ever revisited. A
 * file's header goes out before its size and checksum are known; these follow the content in a
 * data descriptor and are repeated in the central directory. ZipWriter keeps a record per entry
 * and a running byte offset, from which close() builds that directory. Starting an entry or
 * closing finishes the open one, so at most one is open at a time. memZip runs the same writer
 * with a string as its sink.
 */
#include "base/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "base/error.h"

namespace pelkar {

namespace {

constexpr uint32_t kZipMax32 = 0xFFFFFFFFu;
constexpr uint16_t kZipMax16 = 0xFFFF;

// Low byte first, whatever the host's byte order: 0x0808 goes out as 08 08, and 0x04034b50 through
// zipPut32 as 50 4B 03 04.
void zipPut16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void zipPut32(std::string& out, uint32_t v) {
  zipPut16(out, uint16_t(v & 0xFFFF));
  zipPut16(out, uint16_t(v >> 16));
}
void zipPut64(std::string& out, uint64_t v) {
  zipPut32(out, uint32_t(v & kZipMax32));
  zipPut32(out, uint32_t(v >> 32));
}

// MS-DOS date and time of the local wall clock, as unzip shows them; 1980 at the earliest.
void zipDosTime(std::time_t t, uint16_t& time, uint16_t& date) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    time = 0;
    // 1 January 1980. Month and day count from 1 in this format, so an all-zero date would not be
    // valid.
    date = (1 << 5) | 1;
    return;
  }
  // Seconds are halved to fit five bits, so odd ones are lost: 13:45:31 packs as 13, 45, 15 and
  // reads back as 13:45:30.
  time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t time = 0, date = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0;
  uint64_t offset = 0;
  uint32_t attrs = 0;
};

}  // namespace

struct ZipWriter::Impl {
  Sink sink;
  std::string prefix;
  // Bytes the sink has taken so far. It grows only after the sink returns, and entry offsets, the
  // directory's start and written() all rest on it.
  uint64_t off = 0;
  std::vector<ZipEntry> entries;
  bool open = false;  // an entry is being written
  bool closed = false;
  z_stream z{};
  // Whether z holds zlib memory that a deflateEnd still has to release.
  bool zInit = false;
  std::string out;  // deflate output before it goes to the sink

  [[noreturn]] void fail(const std::string& why) const { throw Error(prefix + why); }

  void emit(std::string_view bytes) {
    if (bytes.empty()) return;
    sink(bytes);
    off += bytes.size();
  }

  // Writes the local header. The three zero words stand for checksum and sizes; the offset must be
  // noted before emit() moves it past the header.
  void header(ZipEntry& e, uint16_t flags) {
    std::string h;
    zipPut32(h, 0x04034b50);
    // The sizes are not known yet; readers that care take the ZIP64 need from the central
    // directory, and readers that know only version 2.0 (pandoc's among them) refuse more.
    zipPut16(h, 20);
    zipPut16(h, flags);
    zipPut16(h, e.method);
    zipPut16(h, e.time);
    zipPut16(h, e.date);
    zipPut32(h, 0);
    zipPut32(h, 0);
    zipPut32(h, 0);
    zipPut16(h, uint16_t(e.name.size()));
    zipPut16(h, 0);
    h += e.name;
    e.offset = off;
    emit(h);
  }

  // Feeds one piece to zlib and passes on what comes out, adding it to the entry's compressed
  // size. The input must fit zlib's uInt length, which write() ensures by cutting its data.
  void deflateOut(std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buf[65536];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = ::deflate(&z, flush);
      // Z_BUF_ERROR is no failure here: when the output ended exactly at the buffer's edge, the
      // extra round finds nothing to do, yields no bytes and ends the loop.
      if (rc == Z_STREAM_ERROR) fail("Deflate fehlgeschlagen");
      const size_t n = sizeof buf - z.avail_out;
      entries.back().csize += n;
      emit(std::string_view(buf, n));
    } while (z.avail_out == 0);
  }

  void finishEntry() {
    if (!open) return;
    ZipEntry& e = entries.back();
    if (e.method == 8) {
      // The final flush still produces bytes, so it must come before the descriptor that states
      // the compressed size.
      deflateOut({}, Z_FINISH);
      deflateEnd(&z);
      zInit = false;
    }
    std::string d;
    zipPut32(d, 0x08074b50);
    zipPut32(d, e.crc);
    // The descriptor's sizes widen to 64 bits together, even when just one of them has outgrown
    // 32.
    if (e.csize >= kZipMax32 || e.usize >= kZipMax32) {
      zipPut64(d, e.csize);
      zipPut64(d, e.usize);
    } else {
      zipPut32(d, uint32_t(e.csize));
      zipPut32(d, uint32_t(e.usize));
    }
    emit(d);
    open = false;
  }
};

ZipWriter::ZipWriter(Sink sink, std::string errorPrefix) : p_(std::make_unique<Impl>()) {
  p_->sink = std::move(sink);
  p_->prefix = std::move(errorPrefix);
}

ZipWriter::~ZipWriter() {
  // Releases the state of an entry abandoned midway, say after an exception. No directory is
  // written here; an archive is complete only after close().
  if (p_->zInit) deflateEnd(&p_->z);
}

void ZipWriter::begin(const std::string& name, std::time_t mtime, bool deflate, unsigned mode) {
  if (p_->closed) p_->fail("Archiv bereits geschlossen");
  // Must precede the push_back, because finishEntry() works on the last entry in the list.
  p_->finishEntry();
  ZipEntry e;
  e.name = name;
  e.method = deflate ? 8 : 0;
  zipDosTime(mtime ? mtime : std::time(nullptr), e.time, e.date);
  // The Unix mode sits in the upper 16 bits: 0644 becomes 0x81A40000.
  e.attrs = uint32_t(S_IFREG | (mode & 07777)) << 16;
  p_->entries.push_back(std::move(e));
  if (deflate) {
    std::memset(&p_->z, 0, sizeof p_->z);
    // Negative window bits give raw deflate without zlib's own header and checksum, as ZIP
    // requires.
    if (deflateInit2(&p_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      p_->fail("Deflate nicht verfügbar");
    }
    p_->zInit = true;
  }
  p_->header(p_->entries.back(), 0x0808);
  p_->open = true;
}

void ZipWriter::write(std::string_view data) {
  if (!p_->open) p_->fail("kein Eintrag offen");
  ZipEntry& e = p_->entries.back();
  e.usize += data.size();
  // crc32 takes at most 4 GiB per call.
  for (std::string_view rest = data; !rest.empty();) {
    // Pieces of 1 GiB also fit deflate's input length; 2.5 GiB goes through as 1, 1 and 0.5.
    const size_t n = std::min<size_t>(rest.size(), size_t(1) << 30);
    e.crc = uint32_t(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), uInt(n)));
    if (e.method == 8) {
      p_->deflateOut(rest.substr(0, n), Z_NO_FLUSH);
    } else {
      e.csize += n;
      p_->emit(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
}

void ZipWriter::addDir(const std::string& name, std::time_t mtime, unsigned mode) {
  if (p_->closed) p_->fail("Archiv bereits geschlossen");
  p_->finishEntry();
  ZipEntry e;
  e.name = name;
  zipDosTime(mtime ? mtime : std::time(nullptr), e.time, e.date);
  // The low 0x10 is the MS-DOS directory attribute, beside the Unix mode above: 0755 gives
  // 0x41ED0010.
  e.attrs = (uint32_t(S_IFDIR | (mode & 07777)) << 16) | 0x10;
  p_->entries.push_back(std::move(e));
  // Folders have no content, so the header's zeros are already final and no descriptor flag is
  // set. The entry never counts as open, and a write() after it throws.
  p_->header(p_->entries.back(), 0x0800);
}

void ZipWriter::close() {
  if (p_->closed) return;
  p_->finishEntry();
  const uint64_t cdStart = p_->off;
  for (const ZipEntry& e : p_->entries) {
    std::string extra;
    const bool bigU = e.usize >= kZipMax32, bigC = e.csize >= kZipMax32,
               bigO = e.offset >= kZipMax32;
    if (bigU || bigC || bigO) {
      std::string body;
      // Only the values that overflow are stored, in this fixed order; a reader finds them by the
      // 32-bit fields set to 0xFFFFFFFF. An offset alone makes a body of 8 bytes and an extra
      // field of 12.
      if (bigU) zipPut64(body, e.usize);
      if (bigC) zipPut64(body, e.csize);
      if (bigO) zipPut64(body, e.offset);
      zipPut16(extra, 0x0001);
      zipPut16(extra, uint16_t(body.size()));
      extra += body;
    }
    const uint16_t version = extra.empty() ? 20 : 45;
    std::string c;
    zipPut32(c, 0x02014b50);
    // The 3 names Unix as the host, which tells readers to take the mode from the upper attribute
    // bits.
    zipPut16(c, (3 << 8) | version);
    zipPut16(c, version);
    zipPut16(c, e.attrs >> 16 & S_IFDIR ? 0x0800 : 0x0808);
    zipPut16(c, e.method);
    zipPut16(c, e.time);
    zipPut16(c, e.date);
    zipPut32(c, e.crc);
    zipPut32(c, bigC ? kZipMax32 : uint32_t(e.csize));
    zipPut32(c, bigU ? kZipMax32 : uint32_t(e.usize));
    zipPut16(c, uint16_t(e.name.size()));
    zipPut16(c, uint16_t(extra.size()));
    zipPut16(c, 0);
    zipPut16(c, 0);
    zipPut16(c, 0);
    zipPut32(c, e.attrs);
    zipPut32(c, bigO ? kZipMax32 : uint32_t(e.offset));
    c += e.name;
    c += extra;
    p_->emit(c);
  }
  const uint64_t cdSize = p_->off - cdStart;
  const uint64_t count = p_->entries.size();
  std::string end;
  // The limits themselves count as too large, since all-ones in the short end record means "look
  // in the ZIP64 record". Exactly 65535 entries therefore already need it.
  if (count >= kZipMax16 || cdSize >= kZipMax32 || cdStart >= kZipMax32) {
    const uint64_t rec = p_->off;
    zipPut32(end, 0x06064b50);
    // The record's length without its signature and this length field: 2+2+4+4+8+8+8+8 = 44.
    zipPut64(end, 44);
    zipPut16(end, (3 << 8) | 45);
    zipPut16(end, 45);
    zipPut32(end, 0);
    zipPut32(end, 0);
    zipPut64(end, count);
    zipPut64(end, count);
    zipPut64(end, cdSize);
    zipPut64(end, cdStart);
    zipPut32(end, 0x07064b50);
    zipPut32(end, 0);
    // The locator points back to where the ZIP64 record begins, which is the offset before any of
    // `end` is emitted.
    zipPut64(end, rec);
    zipPut32(end, 1);
  }
  zipPut32(end, 0x06054b50);
  zipPut16(end, 0);
  zipPut16(end, 0);
  zipPut16(end, uint16_t(std::min<uint64_t>(count, kZipMax16)));
  zipPut16(end, uint16_t(std::min<uint64_t>(count, kZipMax16)));
  zipPut32(end, uint32_t(std::min<uint64_t>(cdSize, kZipMax32)));
  zipPut32(end, uint32_t(std::min<uint64_t>(cdStart, kZipMax32)));
  zipPut16(end, 0);
  p_->emit(end);
  p_->closed = true;
}

int64_t ZipWriter::written() const {
  return int64_t(p_->off);
}

// The sink holds `this`, so the object must stay where it was built.
memZip::memZip(std::string errorPrefix)
    : w_([this](std::string_view d) { out_.append(d); }, std::move(errorPrefix)) {}

memZip::~memZip() = default;

void memZip::add(std::string name, std::string data, unsigned mode, bool deflate,
                 std::time_t mtime) {
  w_.begin(name, mtime, deflate, mode);
  w_.write(data);
}

void memZip::addDir(std::string name, unsigned mode, std::time_t mtime) {
  w_.addDir(name, mtime, mode);
}

std::string memZip::finish() {
  w_.close();
  return std::move(out_);
}

}  // namespace pelkar
