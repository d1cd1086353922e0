#pragma once
// The picture coding of RFB: the ZRLE decoder of the client (one zlib stream per connection),
// and the host's update builder (64 × 64 tiles compared with the previous picture, sent as
// ZRLE with one zlib stream per session at level 1, or as Raw). Apart from the sockets, so
// that the benchmark and the fuzz targets drive them directly.

#include <memory>
#include <string>
#include <string_view>

#include "platform/screen.h"
#include "remote/rfb/rfb.h"

namespace pelkar {

// The client side of a connection's ZRLE stream. Not safe for concurrent use.
class rfbZrleDecoder {
 public:
  rfbZrleDecoder();
  ~rfbZrleDecoder();
  rfbZrleDecoder(const rfbZrleDecoder&) = delete;
  rfbZrleDecoder& operator=(const rfbZrleDecoder&) = delete;

  // Appends a rectangle's compressed bytes to the stream.
  void feed(std::string_view compressed);
  // Decodes a rectangle of w × h at (x, y) of `img` (which it must lie inside) from the stream,
  // CPIXELs being blue, green, red. Throws Error: "ZRLE-Unterkodierung %d unbekannt", the
  // decompressor's failure, or a stream that ends inside the rectangle. What was decoded
  // before an error stays in `img`.
  void decode(rgbaPicture& img, int x, int y, int w, int h);

 private:
  uint8_t byte();
  void read(uint8_t* out, size_t n);
  // The next n decompressed bytes in place, taken, when they are all at hand; else nullptr.
  const uint8_t* view(size_t n);
  void more();
  struct Z;
  std::unique_ptr<Z> z_;
  std::string in_;  // compressed bytes, those from inPos_ on not yet taken by the decompressor
  size_t inPos_ = 0;
  std::string out_;  // the decompressor's output buffer, sized once: its first outLen_ bytes
  size_t outLen_ = 0, outPos_ = 0;  // are output, those from outPos_ on not yet used
};

// How a client's pixel format turns a picture's pixels into bytes.
struct rfbPixelForm {
  rfbPF pf;
  size_t cpixelOffset = 0, cpixelSize = 4;  // the CPIXEL within the 4 laid-out bytes
  bool fast = false;                        // rfbDefaultPF: blue, green, red, 0

  explicit rfbPixelForm(const rfbPF& format);
  // The 4 bytes of the pixel in the client's layout.
  void pixel(const uint8_t* rgba, uint8_t out[4]) const;
};

// The session's one deflate stream (level 1). Not safe for concurrent use.
class rfbZrleEncoder {
 public:
  rfbZrleEncoder();
  ~rfbZrleEncoder();
  rfbZrleEncoder(const rfbZrleEncoder&) = delete;
  rfbZrleEncoder& operator=(const rfbZrleEncoder&) = delete;
  // Compresses `raw` and sync-flushes; returns the bytes produced for it.
  std::string compress(std::string_view raw);

 private:
  struct Z;
  std::unique_ptr<Z> z_;
};

// One update of the host: every tile of `pic` (or only those that differ from `prev`, unless
// `full` or there is no `prev`), with a DesktopSize rectangle first when `resized`. Returns
// the whole FramebufferUpdate message, or "" when it holds no rectangle. `rects` tells how
// many it holds.
std::string rfbEncodeUpdate(const rgbaPicture& pic, const rgbaPicture* prev, bool full,
                            bool resized, bool zrle, const rfbPixelForm& form, rfbZrleEncoder& z,
                            int* rects = nullptr);

}  // namespace pelkar
