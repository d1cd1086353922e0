#pragma once
// The text messages of the session link between the session worker on a device and the
// gateway: one JSON object a message, its type in "t". The worker's messages are built here
// with exactly their keys, in the order below, escaped as every small message of the
// remote-control programs is; the gateway's messages are read here as the worker reads
// them. Pure functions, safe on any thread.
//
// A builder whose values cannot be written (a number that is not finite) gives an empty
// text, which the caller does not send.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace pelkar {

// The worker's messages.
// {"t":"consent","allow","by","logon"}
std::string linkConsent(bool allow, std::string_view by, std::string_view logon);

// One monitor of "monitors": its 1-based number and size in device pixels.
struct linkMonitor {
  int64_t N = 0, W = 0, H = 0;
};
// {"t":"monitors","list":[{"n","w","h"}…] or null below two monitors,"cur"}
std::string linkMonitors(const std::vector<linkMonitor>& list, int64_t cur);

// {"t":"perms","control","clip","files","by"}
std::string linkPerms(bool control, bool clip, bool files, std::string_view by);

// The figures of one statistics period.
struct linkStats {
  std::string Mode;
  int64_t Q = 0;
  std::chrono::nanoseconds Interval{0};  // "targetFps" is 1 s over it, taken as at least 1 ms
  double FPS = 0, KBs = 0;
  int64_t W = 0, H = 0, SrcW = 0, SrcH = 0;
  double EncMs = 0;
};
// {"t":"stats","mode","q","targetFps","fps","kbs","w","h","srcW","srcH","encMs","codec"}
std::string linkStatsMessage(const linkStats& s);

// {"t":"clip","text"}, {"t":"chat","text"} and {"t":"info","reason"}.
std::string linkClip(std::string_view text);
std::string linkChat(std::string_view text);
std::string linkInfo(std::string_view reason);
// {"t":"fileok","name","size","sha256"}
std::string linkFileOK(std::string_view name, int64_t size, std::string_view sha256);
// {"t":"fileerr","reason"[,"name"]}: the name only when it is known (not empty).
std::string linkFileErr(std::string_view reason, std::string_view name = {});
// {"t":"filepart","id","idx","data"}: `raw` goes out in standard base64.
std::string linkFilePart(std::string_view id, int64_t idx, std::string_view raw);
// {"t":"filedone","id","name","size","sha256","parts"}
std::string linkFileDone(std::string_view id, std::string_view name, int64_t size,
                         std::string_view sha256, int64_t parts);
// {"t":"ping"}, {"t":"resume"} and {"t":"end"}.
std::string linkPing();
std::string linkResume();
std::string linkEnd();

// A message of the gateway as the worker reads it: every field of every type, empty where
// the message has none. What each type means is the worker's business.
struct gatewayMessage {
  std::string T;                   // "key", "pong", "input", "clip", "chat", "file", …
  std::vector<rcEvent> Events;     // "input", the whole list however long
  std::string Text;                // "clip", "chat"
  std::string From;                // "chat", "fileget"
  std::string Name, SHA256, Data;  // "file" (its "size" is not read)
  int64_t N = 0;                   // "monitor"
  std::string Mode;                // "quality"
  int64_t FPS = 0;                 // "quality"
  std::string Perm;                // "perm"
  bool On = false;                 // "perm"
  std::string Result;              // "end"
};

// Reads one link message. Nothing for a binary message, a text that is not one JSON object
// and an object with a known key of the wrong JSON type (also inside an event); keys match
// without regard to case, unknown keys are ignored, null counts as absent. The worker drops
// what gives nothing without an answer.
std::optional<gatewayMessage> decodeGatewayMessage(bool binary, std::string_view payload);

}  // namespace pelkar
