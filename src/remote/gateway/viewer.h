#pragma once
// The viewer hub and the replay hub: the technician's browser joins a running session at
// "GET /ws/viewer" with a view token and gets its frames, state and notices, while its
// input, chat, clipboard and files go to the worker under the session's rights; a finished
// session's recording plays at "GET /ws/replay" with a replay token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "remote/gateway/link_msg.h"

namespace pelkar {

class rgw;
struct rgwSession;

// Whether the request's "Origin" may open a viewer: none at all, the request's own host
// (with port), or one of the configured origins (case ignored, their trailing "/" too).
bool originOK(const rgw& g, const Request& r);

// Whether a viewer's "testperm" is obeyed: only in a build made with the tests, and only
// with "TOLVI_RC_TEST" exactly "1" (`env` is its value, nullptr when unset).
bool testpermObeyed(bool testBuild, const char* env);
// testpermObeyed for this build and this process's environment.
bool testpermEnabled();

// What the hub does with one browser message; `reply` writes on the viewer's own link.
void onBrowserMsg(rgw& g, const std::shared_ptr<rgwSession>& s, const rgwBrowserMsg& m,
                  std::string_view raw, const std::function<void(std::string_view)>& reply);

void hWsViewer(rgw& g, ResponseWriter& w, Request& r);
void hWsReplay(rgw& g, ResponseWriter& w, Request& r);

}  // namespace pelkar
