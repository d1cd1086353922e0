#include "remote/device/agent_msg.h"

#include "base/json.h"

namespace pelkar {

std::optional<agentGatewayMsg> agentGatewayMsgFrom(std::string_view json) {
  Json v;
  try {
    v = parseJson(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  agentGatewayMsg m;
  if (!readMember(v, "t", m.T) || !readMember(v, "nonce", m.Nonce)) return std::nullopt;
  return m;
}

}  // namespace pelkar
