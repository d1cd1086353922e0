#pragma once
// The size of the X11 screen, for placing a window in its middle; the input event that a
// technician's console sends to a remote computer, which the injectors and the RFB code
// replay there; and the screen interfaces that the RFB host and the session worker stream
// from (the X11 capture and the simulated screen implement them).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A picture: 4 bytes a pixel (red, green, blue, alpha), rows from the top, no padding, its
// origin at (0, 0). A plain value: copies are deep.
struct rgbaPicture {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;  // W * H * 4 bytes

  rgbaPicture() = default;
  rgbaPicture(int w, int h) : W(w), H(h), Pix(size_t(w) * size_t(h) * 4) {}
  uint8_t* at(int x, int y) { return Pix.data() + (size_t(y) * size_t(W) + size_t(x)) * 4; }
  const uint8_t* at(int x, int y) const {
    return Pix.data() + (size_t(y) * size_t(W) + size_t(x)) * 4;
  }
};

// The picture reduced to at most maxW pixels wide, aspect kept: the same picture when it is
// not wider, else each target pixel (x, y) takes the source pixel (x · W / maxW,
// y · H / h) of the new height h = maxW · H / W (integer divisions throughout). The direct
// view, the helper and the tile encoder share it so that their pictures agree pixel for pixel.
// A maxW below 1 counts as 1; a new height of 0 as 1.
rgbaPicture scaleDown(const rgbaPicture& p, int maxW);
rgbaPicture scaleDown(rgbaPicture&& p, int maxW);  // the same picture moved, when not wider
// scaleDown into `out`, whose buffer is reused, for a caller that scales picture after picture;
// false (and `out` untouched) when `p` is not wider, so the caller uses `p` itself.
bool scaleDownInto(const rgbaPicture& p, int maxW, rgbaPicture& out);

// A rectangle in picture coordinates, from (X0, Y0) up to but excluding (X1, Y1).
struct rcRect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool operator==(const rcRect&) const = default;
};

// A screen that can be watched and controlled. Grab and Inject are called from two threads at
// the same time (the streamer and the input reader), so an implementation guards its own
// state; Close is called once, after the last of them.
class screenSource {
 public:
  virtual ~screenSource() = default;
  // Releases what the source holds (capture buffers, the display connection).
  virtual void Close() = 0;
  // The whole screen now, as a picture of its own that later calls leave alone. Throws Error.
  virtual rgbaPicture Grab() = 0;
  // Applies input events in order.
  virtual void Inject(const std::vector<rcEvent>& events) = 0;
};

// What a screen source with several monitors also offers; callers ask for it with
// dynamic_cast. One rectangle per monitor in the pictures' coordinates; none for a single one.
class monitorSource {
 public:
  virtual ~monitorSource() = default;
  virtual std::vector<rcRect> Monitors() = 0;
};

// What a screen source that presses keys and buttons on a real device also offers (asked for
// with dynamic_cast): lets go of everything its injected input holds down and forgets the
// held modifiers. The owner calls it when its link breaks; Close does the same.
class inputReleaser {
 public:
  virtual ~inputReleaser() = default;
  virtual void ReleaseAll() = 0;
};

// The device's own screen: on Linux the X11 display of $DISPLAY, also a monitorSource and an
// inputReleaser. Never fails: without a display, Grab throws "Bildschirm nicht verfügbar".
// `log` gets the source's log lines (refused input, input dropped over the device's own
// windows), each kind at most once a minute; it may be empty.
std::unique_ptr<screenSource> newScreen(std::function<void(std::string_view)> log = {});

// Orders monitor rectangles by left edge, then top edge; equal ones keep their order.
void sortMonitors(std::vector<rcRect>& monitors);

// The device's operating system and host name for the hello and enrolment messages:
// "Linux – host" ("Linux –" without a host name).
std::string osDescription();

}  // namespace pelkar
