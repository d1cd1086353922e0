// The session worker's tile encoder on a 1920 × 1080 desktop (flat windows, lines of text
// strokes, one photo-like block), each figure beside its floor measured in the same run:
// a key frame beside one plain TurboJPEG compression of the picture at the same quality; a
// tile frame of 3 % changed tiles beside that key frame; an unchanged picture (the
// comparison alone) beside memcmp of the same bytes; and scaleDown of a 5,120 × 1,440
// desktop to 1,600 beside memcpy of the 1,600 × 450 result.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "platform/screen.h"
#include "remote/common/frame.h"
#include "remote/device/encoder.h"

namespace pelkar {
namespace {

constexpr int kRuns = 7;

// The desktop: a blue-grey background, two flat windows with rows of dark strokes on
// white, a title bar, and a block of smooth noise standing for a photo.
rgbaPicture desktop(int w, int h) {
  rgbaPicture p(w, h);
  std::mt19937 rng(11);
  std::vector<uint8_t> strokes(size_t(w) * 14);
  for (uint8_t& s : strokes) s = uint8_t(rng() % 4 == 0 ? 40 : 250);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.at(x, y);
      d[0] = 58, d[1] = 84, d[2] = 118, d[3] = 255;
      const bool win1 = x > w / 20 && x < w * 11 / 20 && y > h / 12 && y < h * 9 / 10;
      const bool win2 = x > w * 3 / 5 && x < w * 19 / 20 && y > h / 2 && y < h * 19 / 20;
      if (win1 || win2) {
        d[0] = d[1] = d[2] = 250;
        if (y % 22 < 14 && (x / 7) % 13 != 0) {
          d[0] = d[1] = d[2] = strokes[size_t(y % 22) * size_t(w) + size_t(x)];
        }
      }
      if (win1 && y < h / 12 + 28) d[0] = 32, d[1] = 96, d[2] = 180;
    }
  }
  // The photo: smooth colour fields with some grain, 480 × 320 at the top right.
  for (int y = 40; y < 360 && y < h; ++y) {
    for (int x = w - 560; x < w - 80; ++x) {
      uint8_t* d = p.at(x, y);
      const int g = int(rng() % 24);
      d[0] = uint8_t(std::min(255, 90 + (x % 300) / 3 + g));
      d[1] = uint8_t(std::min(255, 60 + (y % 200) / 2 + g));
      d[2] = uint8_t(std::min(255, 40 + ((x + y) % 250) / 4 + g));
    }
  }
  return p;
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  constexpr int kW = 1920, kH = 1080;
  auto base = std::make_shared<rgbaPicture>(desktop(kW, kH));

  // The same picture with 3 % of its tiles changed: a caret and a few strokes, one a tile.
  const int tilesX = (kW + kTileSize - 1) / kTileSize, tilesY = (kH + kTileSize - 1) / kTileSize;
  const int total = tilesX * tilesY, changedTiles = (total * 3 + 50) / 100;
  auto changed = std::make_shared<rgbaPicture>(*base);
  for (int i = 0; i < changedTiles; ++i) {
    const int tx = (i * 7) % tilesX, ty = (i * 5 + 2) % tilesY;
    for (int y = 10; y < 30; ++y) changed->at(tx * kTileSize + 40, ty * kTileSize + y)[0] ^= 0xff;
  }

  tileEncoder enc;
  enc.setProfile("best", 0);  // no scaling at 1920: the key frame is one JPEG of the picture
  const Time now = Time::now();

  // Key frame beside one TurboJPEG compression at the same quality and chroma, taken in
  // turns so that a change of the machine's speed meets both alike.
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kW, kH, TJSAMP_420), refBytes = 0;
  unsigned char* buf = tjAlloc(int(cap));
  size_t keyBytes = 0;
  double keyS = 1e30, refS = 1e30;
  for (int r = 0; r < kRuns * 2; ++r) {
    keyS = std::min(
        keyS, bench::bestSeconds([&] { keyBytes = enc.encode(base, true, now).Bytes.size(); }, 1));
    refS = std::min(refS, bench::bestSeconds(
                              [&] {
                                refBytes = cap;
                                tjCompress2(tj, base->Pix.data(), kW, kW * 4, kH, TJPF_RGBA, &buf,
                                            &refBytes, TJSAMP_420, enc.q, TJFLAG_NOREALLOC);
                              },
                              1));
  }
  tjFree(buf);
  tjDestroy(tj);

  // Tile frames: each run starts from the key frame of the unchanged picture.
  encodedFrame tileFrame;
  double tileS = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    enc.encode(base, true, now);
    tileS = std::min(tileS,
                     bench::bestSeconds([&] { tileFrame = enc.encode(changed, false, now); }, 1));
  }
  const size_t tileBytes = tileFrame.Bytes.size();
  const size_t tileCount = parsePictureFrame(tileFrame.Bytes).Tiles.size();

  // An unchanged picture: a copy, so that the comparison reads two buffers as memcmp does.
  auto copy = std::make_shared<rgbaPicture>(*base);
  enc.encode(base, true, now);
  size_t sameBytes = 1;
  const double sameS = bench::bestSeconds(
      [&] {
        for (int i = 0; i < 20; ++i) sameBytes = enc.encode(copy, false, now).Bytes.size();
      },
      kRuns);
  volatile int sink = 0;
  const double memcmpS = bench::bestSeconds(
      [&] {
        for (int i = 0; i < 20; ++i)
          sink = sink + std::memcmp(base->Pix.data(), copy->Pix.data(), base->Pix.size());
      },
      kRuns);

  // scaleDown of a three-monitor desktop beside copying the result once.
  const rgbaPicture wide = desktop(5120, 1440);
  rgbaPicture small;
  const double scaleS = bench::bestSeconds([&] { small = scaleDown(wide, 1600); }, kRuns);
  std::vector<uint8_t> dst(small.Pix.size());
  const double memcpyS =
      bench::bestSeconds([&] { std::memcpy(dst.data(), small.Pix.data(), dst.size()); }, kRuns);

  std::printf("tile encoder, %dx%d desktop, quality %d (best of %d)\n", kW, kH, enc.q, kRuns);
  std::printf("  key frame encode:             %8.2f ms  %8zu bytes\n", keyS * 1e3, keyBytes);
  std::printf("  TurboJPEG of the same picture: %7.2f ms  %8lu bytes\n", refS * 1e3, refBytes);
  std::printf("  key / TurboJPEG: %.2f (goal <= 1.15)\n", keyS / refS);
  std::printf("  tile frame, %zu of %d tiles:   %8.2f ms  %8zu bytes\n", tileCount, total,
              tileS * 1e3, tileBytes);
  std::printf("  tiles / key frame: %.3f (goal <= 0.2)\n", tileS / keyS);
  std::printf("  unchanged picture:            %8.3f ms  (%zu bytes)\n", sameS * 1e3 / 20,
              sameBytes);
  std::printf("  memcmp of the same bytes:     %8.3f ms\n", memcmpS * 1e3 / 20);
  std::printf("  unchanged / memcmp: %.2f (goal <= 1.5)\n", sameS / memcmpS);
  std::printf("  scaleDown 5120x1440 to %dx%d: %8.3f ms\n", small.W, small.H, scaleS * 1e3);
  std::printf("  memcpy of the result:         %8.3f ms\n", memcpyS * 1e3);
  std::printf("  scaleDown / memcpy: %.1f\n", scaleS / memcpyS);
  return 0;
}
