#pragma once
// Baseline JPEG from 4-byte-a-pixel memory (red, green, blue, alpha; alpha is not stored),
// through libjpeg-turbo. A whole picture or any rectangle of it: the caller points at the
// rectangle's first pixel and gives the distance between rows, so nothing is copied.
//
// One encoder keeps one compressor and one output buffer for its life, so a frame of many
// tiles pays the set-up once. Not safe for concurrent use: one encoder per thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelkar {

class jpegEncoder {
 public:
  jpegEncoder();
  ~jpegEncoder();
  jpegEncoder(jpegEncoder&&) noexcept;
  jpegEncoder& operator=(jpegEncoder&&) noexcept;
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;

  // Appends one JPEG file of the w × h pixels at `pix` (rows `stride` bytes apart) to `out`,
  // at `quality` (clamped to 1 … 100), with 4:2:0 chroma. Returns the bytes appended. Throws
  // Error for an empty or too large rectangle and for a failure of the library.
  size_t appendRGBA(std::string& out, const uint8_t* pix, int w, int h, size_t stride, int quality);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace pelkar
