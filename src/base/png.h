#pragma once
// A small PNG writer: 8-bit RGBA pixels, top row first, to the bytes of a PNG file. Throws
// Error when the pixel buffer does not hold width × height × 4 bytes or libpng fails.

#include <string>
#include <string_view>

namespace pelkar {

std::string pngEncodeRGBA(int width, int height, std::string_view rgba);

}  // namespace pelkar
