#pragma once
// Big-endian integers in byte strings, as the wire and file formats here write them.

#include <cstdint>
#include <string>

namespace pelkar {

// Appends the low `bytes` bytes of v, most significant first.
inline void appendBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
}

}  // namespace pelkar
