#include "remote/device/encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "remote/common/frame.h"

namespace pelkar {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct encoderProfile {
  std::string_view mode;
  int maxW, qMin, qMax, q;
  nanoseconds minIv, maxIv;
};

constexpr std::array<encoderProfile, 3> kEncoderProfiles{{
    {"auto", 1600, 30, 80, 65, milliseconds(60), milliseconds(700)},
    {"best", 3840, 70, 90, 85, milliseconds(50), milliseconds(500)},
    {"fast", 1280, 25, 50, 40, milliseconds(50), milliseconds(400)},
}};

// The floor of the width limit, which also gives an encoder without a profile one.
constexpr int kMinWidthLimit = 320;
constexpr auto kKeyEvery = std::chrono::seconds(10);

// The tiles that differ between a and b (both w × h), row by row and left to right: what
// sameTile of every tile gives, found in one pass over each band of tiles in memory order.
// Whole rows are compared at once while nothing in the band has changed, so an unchanged
// screen costs about one memcmp of the picture.
void changedTiles(const rgbaPicture& a, const rgbaPicture& b, std::vector<rcRect>& out) {
  const int w = a.W, h = a.H, across = (w + kTileSize - 1) / kTileSize;
  const size_t row = size_t(w) * 4;
  std::vector<char> differs(static_cast<size_t>(across));
  for (int y0 = 0; y0 < h; y0 += kTileSize) {
    const int y1 = std::min(y0 + kTileSize, h);
    std::fill(differs.begin(), differs.end(), 0);
    int found = 0;
    for (int y = y0; y < y1 && found < across; ++y) {
      const uint8_t* ra = a.at(0, y);
      const uint8_t* rb = b.at(0, y);
      if (found == 0 && std::memcmp(ra, rb, row) == 0) continue;
      for (int t = 0; t < across; ++t) {
        if (differs[size_t(t)]) continue;
        const size_t x0 = size_t(t) * kTileSize * 4;
        if (std::memcmp(ra + x0, rb + x0, std::min(size_t(kTileSize) * 4, row - x0)) != 0) {
          differs[size_t(t)] = 1;
          ++found;
        }
      }
    }
    for (int t = 0; t < across; ++t) {
      if (differs[size_t(t)])
        out.push_back({t * kTileSize, y0, std::min((t + 1) * kTileSize, w), y1});
    }
  }
}

}  // namespace

bool tileEncoder::setProfile(std::string_view name, int fps) {
  const int before = maxW;
  const encoderProfile* p = &kEncoderProfiles[0];
  for (const encoderProfile& c : kEncoderProfiles) {
    if (c.mode == name) p = &c;
  }
  mode = std::string(p->mode);
  maxW = p->maxW;
  qMin = p->qMin;
  qMax = p->qMax;
  minIv = p->minIv;
  maxIv = p->maxIv;
  q = p->q;
  if (fps > 0) {
    const int64_t c = std::min(fps, 30);
    minIv = std::max(minIv, nanoseconds(1'000'000'000 / c));
  }
  interval = std::max(minIv, nanoseconds(milliseconds(100)));
  ema = 0;
  nGood = 0;
  return before != 0 && before != maxW;
}

encodedFrame tileEncoder::encode(std::shared_ptr<const rgbaPicture> img, bool forceKey, Time now) {
  if (!img) throw Error("Kein Bild zum Kodieren");
  const int limit = std::max(maxW, kMinWidthLimit);
  std::shared_ptr<const rgbaPicture> pic = toRGBA(img);
  if (pic->W > limit) pic = std::make_shared<const rgbaPicture>(scaleDown(*pic, limit));
  const int w = pic->W, h = pic->H;

  bool key = forceKey || !prev || prev->W != w || prev->H != h || since(lastKey, now) > kKeyEvery;
  std::vector<rcRect> changed;
  if (!key) {
    const size_t total =
        size_t((w + kTileSize - 1) / kTileSize) * size_t((h + kTileSize - 1) / kTileSize);
    changedTiles(*prev, *pic, changed);
    if (changed.empty()) return {};
    // A frame counts its tiles in 16 bits; so many changes are a key frame anyway.
    key = 2 * changed.size() > total || changed.size() > 65535;
  }

  encodedFrame f;
  f.Key = key;
  std::string& out = f.Bytes;
  const size_t stride = size_t(w) * 4;
  if (key) {
    appendKeyFrameHeader(out, uint32_t(img->W), uint32_t(img->H));
    jpeg_.appendRGBA(out, pic->Pix.data(), w, h, stride, q);
    lastKey = now;
  } else {
    appendTileFrameHeader(out, uint32_t(img->W), uint32_t(img->H), uint16_t(changed.size()));
    for (const rcRect& r : changed) {
      const size_t at = beginTile(out, r.X0, r.Y0, r.X1 - r.X0, r.Y1 - r.Y0);
      jpeg_.appendRGBA(out, pic->at(r.X0, r.Y0), r.X1 - r.X0, r.Y1 - r.Y0, stride, q);
      finishTile(out, at);
    }
  }
  scrW = img->W;
  scrH = img->H;
  prev = std::move(pic);
  return f;
}

void tileEncoder::adapt(nanoseconds send) {
  const double ms = double(std::chrono::duration_cast<milliseconds>(send).count());
  if (ema == 0) ema = ms;
  ema = 0.7 * ema + 0.3 * ms;
  if (ema > 250 && (q > qMin || interval < maxIv)) {
    q = std::max(qMin, q - 10);
    interval = std::min(maxIv, nanoseconds(interval.count() * 3 / 2));
    nGood = 0;
  } else if (ema < 40) {
    if (++nGood >= 10) {
      nGood = 0;
      q = std::min(qMax, q + 5);
      interval = std::max(minIv, nanoseconds(interval.count() * 3 / 4));
    }
  } else {
    nGood = 0;
  }
}

std::shared_ptr<const rgbaPicture> tileEncoder::toRGBA(std::shared_ptr<const rgbaPicture> img) {
  return img;
}

std::shared_ptr<const rgbaPicture> tileEncoder::toRGBA(const foreignPicture& img) {
  auto out = std::make_shared<rgbaPicture>(img.W, img.H);
  for (int y = 0; y < img.H; ++y) {
    const uint8_t* src = img.Pix + size_t(y) * img.Stride;
    uint8_t* dst = out->at(0, y);
    if (!img.BGRA) {
      std::memcpy(dst, src, size_t(img.W) * 4);
      continue;
    }
    for (int x = 0; x < img.W; ++x, src += 4, dst += 4) {
      dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
    }
  }
  return out;
}

bool tileEncoder::sameTile(const rgbaPicture& a, const rgbaPicture& b, const rcRect& r) {
  const size_t span = size_t(r.X1 - r.X0) * 4;
  for (int y = r.Y0; y < r.Y1; ++y) {
    if (std::memcmp(a.at(r.X0, y), b.at(r.X0, y), span) != 0) return false;
  }
  return true;
}

}  // namespace pelkar
