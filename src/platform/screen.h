#pragma once
// The size of the X11 screen, for placing a window in its middle, and the input event that
// a technician's console sends to a remote computer, which the injectors and the RFB code
// replay there.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelkar {

// Width and height in pixels of the default screen of $DISPLAY; nothing without a display
// or without the X library. The library is loaded on demand, so hosts without X still run
// every other role.
std::optional<std::pair<int, int>> screenSize();

// One input event as a web browser reports it. Positions are fractions of the picture (0 to
// 1), so the event means the same whatever size the viewer draws it at. Plain values.
struct rcEvent {
  std::string T;  // "move", "down", "up", "wheel", "key" or "text"
  double X = 0, Y = 0;
  int64_t B = 0;     // mouse button: 0 left, 1 middle, 2 right
  int64_t D = 0;     // wheel: positive scrolls down, 100 is one notch
  std::string Key;   // the key's value ("a", "Enter")
  std::string Code;  // the physical key ("KeyA")
  bool Down = false;
  std::string Text;  // typed character by character (kind "text")
  bool Map = false;  // inject by physical position, not by character
};

// The JSON form: "t" always, every other key only when not empty, zero or false.
Json rcEventJson(const rcEvent& e);
// Reads an event from a JSON object, keys matched without regard to case; a member of the
// wrong kind or a non-object leaves the fields at their zero values. Never throws.
rcEvent rcEventFrom(const Json& j);
// The events of an input batch {"events": [...]}, in order: nothing when the body is no
// object, "events" is no list, or one of its items is neither an object nor null (the
// batch is then refused whole). A body without "events" is an empty batch.
std::optional<std::vector<rcEvent>> rcEventBatch(const Json& body);

}  // namespace pelkar
