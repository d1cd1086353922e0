// The input decoder of a technician's batch, on anything a console may send, and back to
// JSON. Beyond "does not crash": only Error leaves the body reader, and every event the
// decoder accepts reads back as the same event from its own JSON form, so what the helper
// replays is what the console meant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "platform/screen.h"
#include "server/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkar::Request r("POST", "/api/rc/x/input", {},
                    std::string(reinterpret_cast<const char*>(data), size));
  pelkar::Json body;
  try {
    body = pelkar::readJSON(r);
  } catch (const pelkar::Error&) {
    return 0;
  }
  const auto batch = pelkar::rcEventBatch(body);
  if (!batch) return 0;
  for (const pelkar::rcEvent& e : *batch) {
    const pelkar::Json j = pelkar::rcEventJson(e);
    std::string text;
    pelkar::appendJson(text, j);
    const pelkar::rcEvent back = pelkar::rcEventFrom(pelkar::decodeJsonValue(text));
    if (pelkar::rcEventJson(back) != j) std::abort();
  }
  return 0;
}
