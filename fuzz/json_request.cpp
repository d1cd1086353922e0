// The reader of every JSON request body, on anything a client may send. Beyond "does not
// crash": only Error leaves it (the handlers answer that with 400; anything else would be a
// 500), what it accepts can always be written out again, and a value written and read back
// is the same value, so that what a request set reads the same after a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "server/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkar::Request r("POST", "/api/objekte", {},
                    std::string(reinterpret_cast<const char*>(data), size));
  pelkar::Json v;
  try {
    v = pelkar::readJSON(r);
  } catch (const pelkar::Error&) {
    return 0;
  }
  std::string text;
  pelkar::appendJson(text, v);
  std::string again;
  pelkar::appendJson(again, pelkar::decodeJsonValue(text));
  if (again != text) std::abort();
  return 0;
}
