#pragma once
// The worker hub: the session worker on the device joins its session at "GET /ws/session"
// with the session's one-time password, reports the user's answer and permissions, and
// streams the screen. The hub keeps the session record current and relays to the viewer
// (frames into the 3-place frame queue, text into the 64-place text queue).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "remote/gateway/link_msg.h"
#include "remote/gateway/queue.h"

namespace pelkar {

class rgw;
struct rgwSession;

// One binary message of the worker: counted, forwarded and recorded by the rules of the
// session's state, its key-frame wait and its recording. A forwarded frame goes into the
// frame queue as it is, and the recording shares it.
void onFrame(rgw& g, const std::shared_ptr<rgwSession>& s, rgwFrame frame);

// Handles one decoded text message of the worker; `raw` is its text as received.
void onWorkerMsg(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwWorkerMsg& m,
                 std::string_view raw);

// GET "/ws/session": the whole worker link on the request's thread.
void hWsWorker(rgw& g, ResponseWriter& w, Request& r);

}  // namespace pelkar
