#pragma once
// The session worker's tile encoder: turns each captured screen picture into one picture
// frame (remote/common/frame.h). It scales the picture down to its profile's width, sends a
// key frame (one JPEG of everything) or a tile frame of the changed 128 × 128 tiles, and
// adapts JPEG quality and frame interval to how long the link takes to carry a frame.
//
// One encoder per session run, used by the worker's frame loop alone: no lock. A picture
// handed to encode must not change afterwards, since the encoder may keep it as `prev`
// without a copy (screenSource::Grab returns a new picture each time). Time is an argument,
// so the encoder reads no clock of its own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/jpeg.h"
#include "base/timeutil.h"
#include "platform/screen.h"

namespace pelkar {

// A picture whose pixels are 4 bytes in another layout than rgbaPicture's: rows `Stride`
// bytes apart, blue before red when `BGRA` (the usual order of screen memory).
struct foreignPicture {
  const uint8_t* Pix = nullptr;
  int W = 0, H = 0;
  size_t Stride = 0;
  bool BGRA = false;
};

// What encode produced: the frame (empty when nothing changed) and whether it is a key frame.
struct encodedFrame {
  std::string Bytes;
  bool Key = false;
};

class tileEncoder {
 public:
  // The profile: "auto", "best" or "fast". A zero encoder has none and is still usable.
  std::string mode;
  int maxW = 0;  // largest transmitted width
  int qMin = 0, qMax = 0;
  std::chrono::nanoseconds minIv{0}, maxIv{0};
  // The last transmitted picture at its transmitted size; none before the first frame.
  std::shared_ptr<const rgbaPicture> prev;
  int scrW = 0, scrH = 0;  // source size of the last frame
  Time lastKey;            // when the last key frame was encoded; zero before the first
  int q = 0;               // current JPEG quality
  // The worker captures the next picture this long after the previous capture began.
  std::chrono::nanoseconds interval{0};
  double ema = 0;  // moving average of the send time in milliseconds; 0 = none yet
  int nGood = 0;   // consecutive fast sends

  // Loads a profile (an unknown name loads "auto") and, when fps > 0, a frame-rate cap of at
  // most 30; resets the adaptation but keeps `prev`. True when the width limit changed from
  // an earlier non-zero one (the next frame is then a key frame of the new size).
  bool setProfile(std::string_view mode, int fps);

  // One frame of `img` at `now`: a key frame when forced, when there is no `prev` of the
  // transmitted size, when more than 10 s passed since the last one or when more than half
  // of the tiles changed; else the changed tiles; no bytes (and no change of the encoder)
  // when nothing changed. Throws Error when the JPEG library fails.
  encodedFrame encode(std::shared_ptr<const rgbaPicture> img, bool forceKey, Time now);

  // Feeds one measured send time (from before the write to the link until it returned).
  void adapt(std::chrono::nanoseconds send);

  // The same picture for an rgbaPicture; a new one copied pixel for pixel otherwise.
  static std::shared_ptr<const rgbaPicture> toRGBA(std::shared_ptr<const rgbaPicture> img);
  static std::shared_ptr<const rgbaPicture> toRGBA(const foreignPicture& img);

  // Whether every pixel of r is the same in a and b; both contain r.
  static bool sameTile(const rgbaPicture& a, const rgbaPicture& b, const rcRect& r);

 private:
  jpegEncoder jpeg_;
};

}  // namespace pelkar
