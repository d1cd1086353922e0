// Any bytes as a blob payload: decompressing gives the content or an Error, never a crash,
// and never more than its cap, also when a frame claims or holds more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "m365backup/repository/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    if (mbDecompress(in).size() > kMbMaxContent) std::abort();
  } catch (const Error&) {
  }
  // The same bytes as a bare frame under a small cap, so that the cap is reached often.
  try {
    if (mbZstdDecoder().decode(in, 1 << 16).size() > (1 << 16)) std::abort();
  } catch (const Error&) {
  }
  return 0;
}
