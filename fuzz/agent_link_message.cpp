// The device's readers of what the gateway sends and of its own "agent.json", on any text.
// Beyond "does not crash": a session request and a record that were accepted read back the
// same from their own JSON, and the record reader either refuses with an error or gives a
// record with server, device id and key (nothing half-read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/device/agent_msg.h"
#include "remote/device/config.h"
#include "remote/device/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)pelkar::agentGatewayMsgFrom(in);
  (void)pelkar::enrollAnswerFrom(in);
  if (const auto r = pelkar::rcRequestFrom(in)) {
    const std::string json = pelkar::rcRequestJson(*r);
    const auto back = pelkar::rcRequestFrom(json);
    if (!back || pelkar::rcRequestJson(*back) != json) std::abort();
  }
  try {
    const pelkar::agentCfg c = pelkar::agentCfgFrom(in);
    if (c.Server.empty() || c.DeviceID.empty() || c.Key.empty()) std::abort();
    const std::string json = pelkar::agentCfgJson(c);
    if (pelkar::agentCfgJson(pelkar::agentCfgFrom(json)) != json) std::abort();
  } catch (const pelkar::Error&) {
  }
  return 0;
}
