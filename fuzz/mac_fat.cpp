// The universal Mach-O writer over any thin-file bytes: either the input is refused with its
// one message, or every record of the result names exactly its thin file's bytes at an
// offset aligned to 16 KiB, in order and without overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/macos/universal.h"

namespace {

uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte cuts the rest into one to three thin files.
  if (size == 0) return 0;
  const size_t parts = 1 + data[0] % 3;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> thin;
  for (size_t i = 0, at = 0; i < parts; ++i) {
    const size_t n = i + 1 == parts ? rest.size() - at : (rest.size() - at) / (parts - i);
    thin.push_back(rest.substr(at, n));
    at += n;
  }
  std::string fat;
  try {
    fat = pelkar::fatMachO(thin);
  } catch (const pelkar::Error& e) {
    if (std::string(e.what()) != "keine 64-Bit-Mach-O-Datei") std::abort();
    return 0;
  }
  if (be32(fat, 0) != 0xCAFEBABE || be32(fat, 4) != thin.size()) std::abort();
  size_t end = 8 + 20 * thin.size();
  for (size_t i = 0; i < thin.size(); ++i) {
    const size_t rec = 8 + 20 * i;
    const size_t off = be32(fat, rec + 8), len = be32(fat, rec + 12);
    if (off % 16384 || off < end || len != thin[i].size() || be32(fat, rec + 16) != 14)
      std::abort();
    if (fat.compare(off, len, thin[i]) != 0) std::abort();
    end = off + len;
  }
  if (end != fat.size()) std::abort();
  return 0;
}
