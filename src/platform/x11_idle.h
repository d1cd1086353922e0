#pragma once
// The user's idle time on $DISPLAY from the X screen-saver extension (libXss, opened on
// demand like the other X libraries).

#include <cstdint>

namespace pelkar {

// Whole seconds since the last input on $DISPLAY; -1 without a display or the extension.
int64_t x11IdleSeconds();

}  // namespace pelkar
