// The picture frame reader on anything a worker could send. Beyond "does not crash": only
// Error leaves the reader, and every frame it accepts is written again to exactly the same
// bytes, so what the gateway forwards and records after looking at a frame is what came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "remote/common/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  pelkar::pictureFrame f;
  try {
    f = pelkar::parsePictureFrame(in);
  } catch (const pelkar::Error&) {
    return 0;
  }
  if (pelkar::writePictureFrame(f) != in) std::abort();
  return 0;
}
