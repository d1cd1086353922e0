// One text message of either session link as it may arrive at the gateway: the worker's and
// the browser's decoder. Beyond "does not crash": the events a browser message keeps are
// JSON again, and its "ts" is one JSON number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "remote/gateway/link_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)decodeWorkerMsg(bytes);
  if (std::optional<rgwBrowserMsg> m = decodeBrowserMsg(bytes)) {
    try {
      if (!m->events.empty()) (void)parseJson(m->events);
      if (!parseJson(m->ts).is_number()) std::abort();
    } catch (const std::exception&) {
      std::abort();
    }
  }
  return 0;
}
