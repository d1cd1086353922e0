#pragma once
// One monitor of a multi-monitor desktop: the part of the captured picture it shows, and the
// technician's pointer positions on that part turned back into positions on the whole
// desktop. Pure functions, safe on any thread; the monitors themselves come from the screen
// source (monitorSource, sorted by sortMonitors).

#include <vector>

#include "platform/screen.h"

namespace pelkar {

// The part of `pic` inside `r` as a picture of its own; `pic` itself when nothing of it lies
// inside.
rgbaPicture cropImage(const rgbaPicture& pic, const rcRect& r);

// A copy of `events` whose "move", "down" and "up" positions, fractions of monitor `r`,
// become fractions of `full` (the whole desktop picture), limited to 0 to 1. Unchanged when
// either rectangle is empty.
std::vector<rcEvent> mapEvents(const std::vector<rcEvent>& events, const rcRect& r,
                               const rcRect& full);

}  // namespace pelkar
