/*
 * Reads recording files: recKey derives the key, recIndexFile walks the record headers without
 * decrypting, and recFrameFile opens one picture from an entry of that list. Nothing is cached and
 * the file is opened anew on each call, so an entry is checked against the file's size at the time
 * of reading.
 */
#include "remote/hub/rec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "store/crypt.h"

namespace pelkar {
namespace {

// Big-endian number of up to 8 bytes: 00 00 01 2C gives 300.
uint64_t getBE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

std::string sysError() {
  return std::strerror(errno);
}

bool preadAll(int fd, char* buf, size_t n, int64_t off) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, off);
    if (got < 0 && errno == EINTR) continue;
    // End of file counts as failure too, so true means that all n bytes were filled.
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
    off += got;
  }
  return true;
}

}  // namespace

std::string recKey(std::string_view dataKey) {
  return hkdfSha256(dataKey, {}, "Pelkar/" + std::string(kRecPurpose), 32);
}

std::vector<recEntry> recIndexFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(sysError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(sysError());
  const int64_t size = st.st_size;
  char magic[8];
  if (size < 8 || !preadAll(fd.get(), magic, 8, 0) || std::string_view(magic, 8) != kRecMagic) {
    throw Error(std::string(kRecDamaged));
  }
  std::vector<recEntry> out;
  int64_t off = 8;
  unsigned char head[12];
  while (off + 12 <= size && preadAll(fd.get(), reinterpret_cast<char*>(head), 12, off)) {
    recEntry e;
    e.At = int64_t(getBE(head, 8));
    e.Len = uint32_t(getBE(head + 8, 4));
    e.Off = off + 12;
    out.push_back(e);
    // The next header follows the sealed data directly. With 100 sealed bytes in the first record,
    // its header is at 8, its data at 20 and the next header at 120.
    off = e.Off + e.Len;
  }
  return out;
}

std::string recFrameFile(const std::string& path, std::string_view key, std::string_view aad,
                         const recEntry& e) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(sysError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(sysError());
  // A damaged header must not make the reader allocate what the file does not hold.
  if (e.Off < 0 || e.Off > int64_t(st.st_size) || int64_t(e.Len) > int64_t(st.st_size) - e.Off) {
    throw Error("Aufzeichnung: Bild unvollständig");
  }
  std::string sealed(e.Len, '\0');
  if (!preadAll(fd.get(), sealed.data(), sealed.size(), e.Off)) {
    throw Error("Aufzeichnung: Bild unvollständig");
  }
  // The same audit id must be given as at sealing, else opening fails.
  return gcmOpen(key, sealed, aad);
}

}  // namespace pelkar
