#pragma once
// The size of the X11 screen, for placing a window in its middle.

#include <optional>
#include <utility>

namespace pelkar {

// Width and height in pixels of the default screen of $DISPLAY; nothing without a display
// or without the X library. The library is loaded on demand, so hosts without X still run
// every other role.
std::optional<std::pair<int, int>> screenSize();

}  // namespace pelkar
