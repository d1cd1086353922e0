#pragma once
// The decoders of the two session links' text messages at the gateway: the worker's and the
// browser's. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

// One text message of the worker: keys in any case, absent ones empty, 0 or false.
struct rgwWorkerMsg {
  std::string t, by, reason, text, name, id, data, logon, sha256;
  int64_t size = 0;
  bool allow = false, control = false, clip = false, files = false;
};
// Nothing for a text that is no JSON object or whose known keys have the wrong kind.
std::optional<rgwWorkerMsg> decodeWorkerMsg(std::string_view text);

// One message of the browser: keys in any case, absent ones empty, 0 or false; "events"
// kept as JSON text (empty when absent), "ts" as the number received ("0" when absent).
struct rgwBrowserMsg {
  std::string t, events, data, text, mode, perm;
  std::string ts = "0";
  int64_t n = 0, fps = 0;
  bool on = false;
};
// Nothing for a text that is no JSON object or whose known keys have the wrong kind.
std::optional<rgwBrowserMsg> decodeBrowserMsg(std::string_view text);

}  // namespace pelkar
