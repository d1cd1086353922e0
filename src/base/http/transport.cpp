// The read buffers each thread of the server keeps between the connections it reads.

#include "base/http/transport.h"

namespace pelkar::http_internal {

namespace {

constexpr size_t kSpareBufferBytes = 16 << 10;
thread_local beast::flat_buffer tSpareBuffer;

}  // namespace

void keepSpare(beast::flat_buffer& buf) {
  if (buf.capacity() == 0) return;
  if (buf.capacity() <= kSpareBufferBytes && tSpareBuffer.capacity() == 0) {
    tSpareBuffer = std::move(buf);
  } else {
    buf.shrink_to_fit();
  }
}

void takeSpare(beast::flat_buffer& buf) {
  if (tSpareBuffer.capacity() > 0) buf = std::move(tSpareBuffer);
}

}  // namespace pelkar::http_internal
