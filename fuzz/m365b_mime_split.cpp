// Any bytes as a mail: the split either declines or gives pieces that join to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "m365backup/repository/mime_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const mbMimeSplitResult r = mbMimeSplit(in);
  if (r.ok && mbMimeJoin(r.skeleton, r.parts, r.decoded) != in) std::abort();
  return 0;
}
