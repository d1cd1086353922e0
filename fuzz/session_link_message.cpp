// The worker's reader of the gateway's messages on any text. Beyond "does not crash": it
// never throws, and every event of an accepted "input" reads back as the same event from its
// own JSON form, so what the worker injects is what the technician sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/screen.h"
#include "remote/common/session_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (pelkar::decodeGatewayMessage(true, in)) std::abort();
  const auto m = pelkar::decodeGatewayMessage(false, in);
  if (!m) return 0;
  for (const pelkar::rcEvent& e : m->Events) {
    const pelkar::Json j = pelkar::rcEventJson(e);
    std::string text;
    pelkar::appendJson(text, j);
    const pelkar::rcEvent back = pelkar::rcEventFrom(pelkar::decodeJsonValue(text));
    if (pelkar::rcEventJson(back) != j) std::abort();
  }
  return 0;
}
