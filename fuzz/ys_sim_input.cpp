// What the telephone-system simulator takes from outside, on any bytes: the bodies of
// get_token, refresh_token, call/dial and "/sim/call" through their decoders, and the text of a
// subscriber's message through its reader. None of them may throw; a body that is no JSON
// object leaves every field empty, and a heartbeat never also carries topics.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standalone/ys_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const pelkar::ysLogin login = pelkar::ysReadLogin(text);
  const pelkar::ysDial dial = pelkar::ysReadDial(text);
  const pelkar::ysCall call = pelkar::ysReadCallBody(text);
  (void)pelkar::ysReadRefresh(text);
  const bool object = !text.empty() && text.find('{') != std::string::npos;
  if (!object && (!login.username.empty() || !login.password.empty() || !dial.caller.empty() ||
                  !dial.callee.empty() || !call.direction.empty() || call.talk != 0)) {
    std::abort();
  }
  const pelkar::ysSubMsg msg = pelkar::ysReadSubMsg(text);
  if (msg.heartbeat && msg.topics) std::abort();
  return 0;
}
