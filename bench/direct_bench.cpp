// The picture step of a direct session's frame loop on a 2560 × 1440 device: the copy of the
// RFB client's snapshot, taken scaled to 1920 (scaleDown) into the step's kept buffer as
// snapshotInto takes it, and JPEG at quality 72, beside one plain TurboJPEG compression of the
// already scaled picture in the same run (taken in turns, so that a change of the machine's speed
// meets both alike).
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "bench_support.h"
#include "platform/screen.h"
#include "remote/hub/direct_picture.h"

namespace pelkar {
namespace {

constexpr int kRuns = 9;

// A desktop: background, two windows of text strokes and a block of grainy photo.
rgbaPicture desktop(int w, int h) {
  rgbaPicture p(w, h);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.at(x, y);
      d[0] = 58, d[1] = 84, d[2] = 118, d[3] = 255;
      if (x > w / 20 && x < w / 2 && y > h / 10 && y < h * 9 / 10) {
        const bool stroke = y % 22 < 14 && (x / 7) % 13 != 0 && rng() % 4 == 0;
        d[0] = d[1] = d[2] = stroke ? 40 : 250;
      }
      if (x > w * 3 / 5 && x < w * 9 / 10 && y > h / 8 && y < h / 2) {
        const int g = int(rng() % 24);
        d[0] = uint8_t(std::min(255, 90 + (x % 300) / 3 + g));
        d[1] = uint8_t(std::min(255, 60 + (y % 200) / 2 + g));
        d[2] = uint8_t(std::min(255, 40 + ((x + y) % 250) / 4 + g));
      }
    }
  }
  return p;
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const rgbaPicture shot = desktop(2560, 1440);
  const rgbaPicture scaled = scaleDown(shot, 1920);
  rcPictureStep step;
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(scaled.W, scaled.H, TJSAMP_420), refBytes = 0;
  unsigned char* buf = tjAlloc(int(cap));
  size_t stepBytes = 0;
  double stepS = 1e30, refS = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    stepS = std::min(stepS, bench::bestSeconds(
                                [&] {
                                  // What snapshotInto does under the client's lock.
                                  scaleDownInto(shot, rcPictureStep::kMaxWidth, step.shot());
                                  stepBytes = step.encode().size();
                                },
                                1));
    refS = std::min(refS, bench::bestSeconds(
                              [&] {
                                refBytes = cap;
                                tjCompress2(tj, scaled.Pix.data(), scaled.W, scaled.W * 4, scaled.H,
                                            TJPF_RGBA, &buf, &refBytes, TJSAMP_420, 72,
                                            TJFLAG_NOREALLOC);
                              },
                              1));
  }
  tjFree(buf);
  tjDestroy(tj);
  std::printf("direct session picture step, 2560x1440 to %dx%d, quality 72 (best of %d)\n",
              scaled.W, scaled.H, kRuns);
  std::printf("  copy + scaleDown + JPEG:          %8.2f ms  %8zu bytes\n", stepS * 1e3, stepBytes);
  std::printf("  TurboJPEG of the scaled picture:  %8.2f ms  %8lu bytes\n", refS * 1e3, refBytes);
  std::printf("  step / TurboJPEG: %.2f (goal <= 1.3)\n", stepS / refS);
  return 0;
}
