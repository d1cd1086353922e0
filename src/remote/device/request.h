#pragma once
// The session request as the device reads it from the agent link and hands it to the session
// worker (as base64 of its JSON in the worker's environment), and the WebSocket address of a
// gateway path. Plain values and pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

// Screen-sharing credentials that the record carries for other device programs.
struct macShareCreds {
  std::string Addr, User, Password;
};

struct rcRequest {
  std::string T, Sid, Tok, Tech, Org, Ticket, Reason;
  bool ViewOnly = false, Record = false;
  int64_t KeepDays = 0, MaxMin = 0;
  bool Unattended = false;
  std::string ForUser;        // left out when empty
  int64_t TargetSession = 0;  // left out when zero
  std::string LoggedOn;       // left out when empty
  bool Clip = false, Files = false;
  int64_t MaxFileMB = 0;
  bool Resume = false;
  int64_t DemoMon = 0;      // left out when zero
  std::string Server, Pin;  // left out when empty
  bool Demo = false;        // left out when false
  std::string Auto;         // left out when empty
  std::string MacMode;      // left out when empty
  std::optional<macShareCreds> MacShare;
};

// The JSON text, keys in field order with the omissions noted above.
std::string rcRequestJson(const rcRequest& r);
// Reads the JSON text, keys matched without regard to case, unknown keys ignored, null as
// absent. Nothing when the text is no JSON object or a known key has a value of another kind.
std::optional<rcRequest> rcRequestFrom(std::string_view json);

// The WebSocket address of `path` ("/ws/session") on the gateway `server`: "wss" for an
// "https" address, "ws" otherwise, the address without its trailing "/", then the path. The
// caller passes an address that serverURLOK accepted.
std::string wsURL(std::string_view server, std::string_view path);

}  // namespace pelkar
