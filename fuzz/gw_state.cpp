// A "state.json" as it may lie in the gateway's folder, through the reader that the start
// runs. Beyond "does not crash": what the reader takes in, the writer writes out in a form
// the reader takes again with the same number of records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fs.h"
#include "base/timeutil.h"
#include "remote/gateway/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Time now = Time::fromUnix(1'750'000'000);
  rgw g("/nonexistent", std::string(32, 's'), realFS());
  try {
    rgwReadState(g, bytes, now);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string written = g.stateJsonLocked();
  rgw again("/nonexistent", std::string(32, 's'), realFS());
  try {
    rgwReadState(again, written, now);
  } catch (const std::exception&) {
    std::abort();
  }
  if (again.devices.size() != g.devices.size() || again.sessions.size() != g.sessions.size() ||
      again.revoked != g.revoked || again.custNets != g.custNets ||
      again.locks.has_value() != g.locks.has_value()) {
    std::abort();
  }
  for (const auto& entry : again.sessions) {
    if (entry.second->State != "ended" && g.sessions.at(entry.first)->State == "ended") {
      std::abort();
    }
  }
  return 0;
}
