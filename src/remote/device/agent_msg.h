#pragma once
// The gateway's own messages on the agent link as the device reads them, apart from the
// session request (request.h). A pure function, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

// "challenge", "ready", "locked" and "denied": "t" and "nonce" (keys without regard to case,
// unknown keys ignored); nothing for text that is no JSON object or whose "t" or "nonce" is
// no text.
struct agentGatewayMsg {
  std::string T, Nonce;
};
std::optional<agentGatewayMsg> agentGatewayMsgFrom(std::string_view json);

}  // namespace pelkar
