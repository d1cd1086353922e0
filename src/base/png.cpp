/*
 * Feeds raw RGBA rows to libpng and collects the encoded bytes in a string. pngEncodeRGBA checks
 * the buffer, owns the libpng structures and leaves the calls that may jump to writeAll, while
 * libpng hands its output to appendData. The structures are freed before the result is judged, so
 * a failed write releases them too.
 */
#include "base/png.h"

#include <csetjmp>

#include <png.h>

#include "base/error.h"

namespace pelkar {

namespace {

void appendData(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Must be passed although it does nothing: given a null flush function, libpng falls back to its
// own, which takes the pointer for a FILE.
void noFlush(png_structp) {}

// Writes the rows; false when libpng reported a fault (it jumps back here, past no object
// that needs destroying).
bool writeAll(png_structp png, png_infop info, int width, int height, const char* rgba) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Widened before multiplying, since the offset in a large image can exceed an int.
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba + size_t(y) * size_t(width) * 4));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::string pngEncodeRGBA(int width, int height, std::string_view rgba) {
  // The signs are tested first because a negative size would turn into a huge size_t.
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) {
    throw Error("PNG: Bildgröße passt nicht zu den Bildpunkten");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw Error("PNG: kein Speicher");
  png_infop info = png_create_info_struct(png);
  std::string out;
  bool ok = false;
  if (info) {
    png_set_write_fn(png, &out, appendData, noFlush);
    ok = writeAll(png, info, width, height, rgba.data());
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) throw Error("PNG: Schreiben fehlgeschlagen");
  return out;
}

}  // namespace pelkar
