// One message of a device's agent link as it may arrive: the decoder, then the logon list it
// carries stored the way "hello", "logon" and "ping" store it. Beyond "does not crash": a
// stored list is never longer than 20 entries, and what was stored writes out as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/state.h"
#include "remote/gateway/state_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<rgwAgentMsg> m = decodeAgentMsg(bytes);
  if (!m) return 0;
  rgw g("/nonexistent", std::string(32, 's'), realFS());
  g.clock = [] { return Time::fromUnix(1'750'000'000); };
  rgwDevice d;
  for (int pass = 0; pass < 2; ++pass) {
    setLogonsLocked(g, d, m->lv, m->logons);
    if (d.Logons.size() > 20 || d.LogonKnown != (m->lv > 0)) std::abort();
  }
  std::string out;
  writeDevice(out, d);
  try {
    (void)parseJson(out);
  } catch (const std::exception&) {
    std::abort();
  }
  return 0;
}
