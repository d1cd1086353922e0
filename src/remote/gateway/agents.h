#pragma once
// The agent hub: the one WebSocket each enrolled device (and each quick-help client) keeps
// open at "GET /ws/agent". The device proves itself by signing the gateway's challenge with
// the key it enrolled; from then on it is online, keeps its registry entry current and
// receives session requests. The small messages of the link are built here too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "remote/common/logon.h"

namespace pelkar {

class rgw;
struct rgwDevice;
struct rgwSession;

// JSON with the default options; empty bytes for a value that cannot be encoded.
std::string mustJSON(const Json& v);

// One message of a device, as the link reads it: keys in any case, a missing one empty.
struct rgwAgentMsg {
  std::string t;
  std::string deviceId, sig;                   // "hello"
  std::string hostname, entraId, os, version;  // "hello": its "info"
  std::string user, mode, hint;                // "hello" (in "info"), "ping", "logon"
  std::vector<rcLogon> logons;
  int64_t lv = 0;
  std::string sid, text;  // "info"
};
// Nothing for a text that is no JSON object or whose known keys have the wrong kind.
std::optional<rgwAgentMsg> decodeAgentMsg(std::string_view text);

// Stores a reported logon list: lv above 0 sorts `list` in place, merges it into the stored
// one and marks the logons known; lv 0 or less clears them and marks them unknown. Caller
// holds `mu`.
void setLogonsLocked(rgw& g, rgwDevice& d, int64_t lv, std::vector<rcLogon>& list);

// The "request" message of a session, every key present. Caller holds `mu`.
std::string requestMsg(const rgwSession& s, bool resume);

// Hands a text message to the session's viewer queue, waiting up to 10 s of the gateway's
// clock for room or until the session ends; false when it was not queued.
bool toViewerWait(rgw& g, const rgwSession& s, std::string_view msg);

// GET "/ws/agent": the whole link on the request's thread, returning when it ends.
void hWsAgent(rgw& g, ResponseWriter& w, Request& r);

}  // namespace pelkar
