// The configuration block behind a handed-out executable, on any file ending. The tail parser
// and the stripper must stay inside the bytes they are given (ASan sees any read past them),
// a strip only ever shortens, and what a strip leaves has no block left that a second strip
// would take — except where the stripped bytes end in a block of their own, which a second
// hand-out then replaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/executable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes on the heap, so that a read past its end is caught.
  char* copy = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  const std::string_view bytes(copy, size);

  const pelkar::OverlayConfig config = pelkar::parseOverlayTail(bytes, size);
  // A longer file than its tail shows: the length may then point into the unseen part.
  (void)pelkar::parseOverlayTail(bytes, uint64_t(size) + 4096);

  const std::string_view stripped = pelkar::stripOverlay(bytes);
  if (stripped.size() > bytes.size() || stripped.data() != bytes.data()) std::abort();
  if (pelkar::stripOverlay(stripped).size() > stripped.size()) std::abort();

  // A hand-out of the stripped bytes reads back as the configuration it was given, and strips
  // back to the stripped bytes.
  const std::string handOut = std::string(stripped) + pelkar::overlay(R"({"mode":"hilfe"})");
  if (pelkar::stripOverlay(handOut) != stripped && !stripped.empty()) std::abort();
  const pelkar::OverlayConfig back = pelkar::parseOverlayTail(handOut, handOut.size());
  if (back.size() != 1 || back.at("mode") != "hilfe") std::abort();
  (void)config;
  std::free(copy);
  return 0;
}
