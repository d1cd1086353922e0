// The RFB host's picture path on a changing 1920 × 1080 screen: a full update (tile compare,
// CPIXELs, ZRLE through the session's level-1 zlib stream) beside zlib level 1 of the same
// blue-green-red bytes and a memcpy of the frame; then the client decoding that update
// beside a plain inflate of its compressed bytes. All in the same run.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/screen.h"
#include "remote/rfb/zrle.h"

namespace pelkar {
namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 8, kRuns = 5;

// A desktop: a vertical gradient, a few flat windows, lines of "text" that scroll by `frame`.
rgbaPicture desktop(int frame) {
  rgbaPicture p(kW, kH);
  std::mt19937 rng(7);
  std::vector<uint8_t> glyphs(size_t(kW) * 16);
  for (uint8_t& g : glyphs) g = uint8_t(rng() % 5 == 0 ? 30 : 255);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* d = p.at(x, y);
      d[0] = uint8_t(30 + 40 * y / kH), d[1] = uint8_t(60 + 50 * y / kH);
      d[2] = uint8_t(110 + 70 * y / kH), d[3] = 255;
      const bool window = x > 100 && x < 1400 && y > 80 && y < 1000;
      if (window) {
        d[0] = d[1] = d[2] = 246;
        // Text rows: every 20 pixels a band of 12 rows of glyph pixels.
        const int ty = (y + frame * 7) % 20;
        if (x > 140 && x < 1360 && ty < 12) {
          const uint8_t g = glyphs[size_t((y + frame * 7) % 16) * kW + size_t(x)];
          d[0] = d[1] = d[2] = g;
        }
      }
      if (x > 1500 && x < 1800 && y > 200 && y < 500) d[0] = 46, d[1] = 155, d[2] = 58;
    }
  }
  return p;
}

std::string bgr(const rgbaPicture& p) {
  std::string out(size_t(p.W) * p.H * 3, '\0');
  for (size_t i = 0, j = 0; i < p.Pix.size(); i += 4, j += 3) {
    out[j] = char(p.Pix[i + 2]), out[j + 1] = char(p.Pix[i + 1]), out[j + 2] = char(p.Pix[i]);
  }
  return out;
}

std::string deflate1(const std::string& in) {
  z_stream s{};
  deflateInit(&s, 1);
  std::string out(deflateBound(&s, uLong(in.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = uInt(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  deflate(&s, Z_SYNC_FLUSH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

size_t inflateAll(const std::string& in, std::string& out) {
  z_stream s{};
  inflateInit(&s);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = uInt(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  inflate(&s, Z_SYNC_FLUSH);
  size_t n = out.size() - s.avail_out;
  inflateEnd(&s);
  return n;
}

uint16_t be16(const std::string& m, size_t at) {
  return uint16_t(uint8_t(m[at]) << 8 | uint8_t(m[at + 1]));
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  std::vector<rgbaPicture> frames;
  std::vector<std::string> bgrs;
  for (int f = 0; f < kFrames; ++f) {
    frames.push_back(desktop(f));
    bgrs.push_back(bgr(frames.back()));
  }
  const rfbPixelForm form(rfbDefaultPF);

  // Encoding: one session stream over all frames, each update full.
  std::vector<std::string> updates(kFrames);
  const double encode = bench::bestSeconds(
      [&] {
        rfbZrleEncoder z;
        for (int f = 0; f < kFrames; ++f) {
          updates[size_t(f)] = rfbEncodeUpdate(
              frames[size_t(f)], f ? &frames[size_t(f - 1)] : nullptr, true, false, true, form, z);
        }
      },
      kRuns);
  std::vector<std::string> zref(kFrames);
  const double zlib = bench::bestSeconds(
      [&] {
        for (int f = 0; f < kFrames; ++f) zref[size_t(f)] = deflate1(bgrs[size_t(f)]);
      },
      kRuns);
  std::vector<uint8_t> copy(frames[0].Pix.size());
  const double memcpyS = bench::bestSeconds(
      [&] {
        for (int f = 0; f < kFrames; ++f) {
          std::memcpy(copy.data(), frames[size_t(f)].Pix.data(), copy.size());
        }
      },
      kRuns);

  // Decoding: the client's decoder over the updates, beside inflate of their zlib bytes.
  std::vector<std::string> packed(kFrames);
  for (int f = 0; f < kFrames; ++f) {
    const std::string& m = updates[size_t(f)];
    const int rects = be16(m, 2);
    size_t pos = 4;
    for (int i = 0; i < rects; ++i) {
      const uint32_t n = uint32_t(be16(m, pos + 12)) << 16 | be16(m, pos + 14);
      packed[size_t(f)].append(m, pos + 16, n);
      pos += 16 + n;
    }
  }
  rgbaPicture img(kW, kH);
  const double decode = bench::bestSeconds(
      [&] {
        rfbZrleDecoder dec;
        for (int f = 0; f < kFrames; ++f) {
          const std::string& m = updates[size_t(f)];
          const int rects = be16(m, 2);
          size_t pos = 4;
          for (int i = 0; i < rects; ++i) {
            const int x = be16(m, pos), y = be16(m, pos + 2), w = be16(m, pos + 4),
                      h = be16(m, pos + 6);
            const uint32_t n = uint32_t(be16(m, pos + 12)) << 16 | be16(m, pos + 14);
            dec.feed(std::string_view(m).substr(pos + 16, n));
            dec.decode(img, x, y, w, h);
            pos += 16 + n;
          }
        }
      },
      kRuns);
  // One stream over all updates, as the client has it.
  std::string all;
  for (const std::string& p : packed) all += p;
  std::string big((size_t(kW) * kH * 3 + size_t(kW) * kH / 4096 * 2) * kFrames + 4096, '\0');
  size_t inflated = 0;
  const double inflateS = bench::bestSeconds([&] { inflated = inflateAll(all, big); }, kRuns);

  size_t zrleBytes = 0, zlibBytes = 0;
  for (int f = 0; f < kFrames; ++f)
    zrleBytes += updates[size_t(f)].size(), zlibBytes += zref[size_t(f)].size();
  std::printf("rfb full update 1920x1080, %d frames (best of %d)\n", kFrames, kRuns);
  std::printf("  encode (tiles, CPIXELs, ZRLE level 1): %8.2f ms/frame  %8zu bytes/frame\n",
              encode * 1e3 / kFrames, zrleBytes / kFrames);
  std::printf("  zlib level 1 of the BGR bytes:         %8.2f ms/frame  %8zu bytes/frame\n",
              zlib * 1e3 / kFrames, zlibBytes / kFrames);
  std::printf("  memcpy of the frame:                   %8.2f ms/frame\n", memcpyS * 1e3 / kFrames);
  std::printf("  encode / zlib: %.2f (goal <= 1.30)\n", encode / zlib);
  std::printf("  decode (client ZRLE decoder):          %8.2f ms/frame\n", decode * 1e3 / kFrames);
  std::printf("  inflate of the same stream:            %8.2f ms/frame  (%zu bytes out)\n",
              inflateS * 1e3 / kFrames, inflated / kFrames);
  std::printf("  decode / inflate: %.2f (goal <= 1.50)\n", decode / inflateS);
  return 0;
}
