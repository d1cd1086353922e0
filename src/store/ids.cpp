/*
 * Draws random ids and tokens and hashes texts, keeping no state of its own.
 */
#include "store/ids.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelkar {

std::string newID() {
  return randHexN(10);
}

std::string randToken(size_t n) {
  return base64RawUrlEncode(randomBytes(n));
}

std::string sha(std::string_view text) {
  return sha256Hex(text);
}

}  // namespace pelkar
