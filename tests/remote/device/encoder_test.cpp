// The tile encoder: the frames it writes read back through the frame reader, their JPEGs
// decoded by djpeg; the choice of key frame or tiles; scaling; the profiles and the
// adaptation of quality and interval.
#include "remote/device/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "djpeg.h"
#include "remote/common/frame.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::djpegDecode;

// A picture of soft diagonal stripes, so that every tile has content of its own.
std::shared_ptr<rgbaPicture> stripes(int w, int h) {
  auto p = std::make_shared<rgbaPicture>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p->at(x, y);
      d[0] = uint8_t((x + y) / 8 * 16), d[1] = uint8_t(x * 255 / w), d[2] = uint8_t(y * 255 / h);
      d[3] = 255;
    }
  }
  return p;
}

// A copy of `p` with pixel (x, y) inverted.
std::shared_ptr<rgbaPicture> touched(const rgbaPicture& p,
                                     std::initializer_list<std::pair<int, int>> at) {
  auto q = std::make_shared<rgbaPicture>(p);
  for (auto [x, y] : at) q->at(x, y)[0] ^= 0xff;
  return q;
}

const Time kT0 = Time::fromUnix(1'800'000'000);

TEST(TileEncoder, FramesReadBackAndDecodeAtTheirSizes) {
  tileEncoder enc;
  enc.setProfile("auto", 0);
  auto pic = stripes(1000, 700);
  encodedFrame key = enc.encode(pic, false, kT0);
  ASSERT_TRUE(key.Key);
  pictureFrame k = parsePictureFrame(key.Bytes);
  EXPECT_EQ(k.Kind, kKeyFrame);
  EXPECT_EQ(k.SrcW, 1000u);
  EXPECT_EQ(k.SrcH, 700u);
  EXPECT_EQ(key.Bytes.size(), 9 + k.JPEG.size());
  const auto whole = djpegDecode(k.JPEG);
  EXPECT_EQ(whole.W, 1000);
  EXPECT_EQ(whole.H, 700);
  // Without scaling the captured picture itself is kept.
  EXPECT_EQ(enc.prev.get(), pic.get());

  // Only the bottom-right pixel: one tile of the last column and row.
  auto next = touched(*pic, {{999, 699}});
  encodedFrame tiles = enc.encode(next, false, kT0.add(milliseconds(100)));
  ASSERT_FALSE(tiles.Key);
  pictureFrame t = parsePictureFrame(tiles.Bytes);
  ASSERT_EQ(t.Kind, kTileFrame);
  ASSERT_EQ(t.Tiles.size(), 1u);
  const pictureTile& tile = t.Tiles[0];
  EXPECT_EQ(tiles.Bytes.size(), 11 + 12 + tile.JPEG.size());
  EXPECT_EQ(std::make_tuple(tile.X, tile.Y, tile.W, tile.H), std::make_tuple(896, 640, 104, 60));
  const auto part = djpegDecode(tile.JPEG);
  EXPECT_EQ(part.W, 104);
  EXPECT_EQ(part.H, 60);

  // The grid: one pixel in each tile of the right column and the bottom row gives 8 + 6 - 1
  // tiles, in rows from the top and left to right, 104 wide on the right and 60 high below.
  std::initializer_list<std::pair<int, int>> edge = {
      {999, 0},   {999, 200}, {999, 300}, {999, 400}, {999, 600}, {999, 699}, {0, 699},
      {200, 699}, {300, 699}, {400, 699}, {600, 699}, {700, 699}, {800, 699}};
  const encodedFrame grid = enc.encode(touched(*next, edge), false, kT0);
  pictureFrame g = parsePictureFrame(grid.Bytes);
  ASSERT_EQ(g.Tiles.size(), 13u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::make_tuple(g.Tiles[i].X, g.Tiles[i].Y, g.Tiles[i].W, g.Tiles[i].H),
              std::make_tuple(896, int(i) * 128, 104, 128));
  }
  for (size_t i = 5; i < 13; ++i) {
    EXPECT_EQ(std::make_tuple(g.Tiles[i].X, g.Tiles[i].Y, g.Tiles[i].W, g.Tiles[i].H),
              std::make_tuple(int(i - 5) * 128, 640, i == 12 ? 104 : 128, 60));
  }
}

TEST(TileEncoder, ColoursAndQualityReachTheJPEG) {
  // Red must come back red: the pixels go to the library in their own byte order.
  tileEncoder enc;
  enc.setProfile("best", 0);
  auto pic = std::make_shared<rgbaPicture>(64, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* d = pic->at(x, y);
      d[0] = x < 32 ? 230 : 20, d[1] = 20, d[2] = x < 32 ? 20 : 230, d[3] = 255;
    }
  }
  const auto back = djpegDecode(parsePictureFrame(enc.encode(pic, false, kT0).Bytes).JPEG);
  ASSERT_EQ(back.W, 64);
  for (auto [x, r, b] : {std::tuple{8, 230, 20}, std::tuple{56, 20, 230}}) {
    const unsigned char* px = back.at(x, 16);
    EXPECT_NEAR(px[0], r, 12) << x;
    EXPECT_NEAR(px[1], 20, 12) << x;
    EXPECT_NEAR(px[2], b, 12) << x;
  }

  // The current quality is the one the JPEGs are made at.
  auto detail = stripes(256, 256);
  enc.q = 90;
  const size_t fine = enc.encode(detail, true, kT0).Bytes.size();
  enc.q = 30;
  const size_t coarse = enc.encode(detail, true, kT0).Bytes.size();
  EXPECT_LT(coarse * 3 / 2, fine);
}

TEST(TileEncoder, KeyFrameOrTiles) {
  tileEncoder enc;
  enc.setProfile("auto", 0);
  auto pic = stripes(1280, 1280);  // 10 × 10 tiles
  ASSERT_TRUE(enc.encode(pic, false, kT0).Key);

  // One pixel in each of the first n tiles.
  auto change = [&](int n) {
    auto q = std::make_shared<rgbaPicture>(*pic);
    for (int i = 0; i < n; ++i) q->at(i % 10 * 128 + 5, i / 10 * 128 + 7)[1] ^= 1;
    return q;
  };
  encodedFrame half = enc.encode(change(50), false, kT0.add(milliseconds(100)));
  EXPECT_FALSE(half.Key);
  EXPECT_EQ(parsePictureFrame(half.Bytes).Tiles.size(), 50u);
  enc.encode(pic, true, kT0);
  EXPECT_TRUE(enc.encode(change(51), false, kT0.add(milliseconds(200))).Key);

  // A band in which one tile changed in its first row still finds one changed in its last.
  enc.encode(pic, true, kT0);
  encodedFrame band = enc.encode(touched(*pic, {{5, 0}, {300, 127}, {1279, 1279}}), false, kT0);
  pictureFrame b = parsePictureFrame(band.Bytes);
  ASSERT_EQ(b.Tiles.size(), 3u);
  EXPECT_EQ(std::make_pair(b.Tiles[0].X, b.Tiles[0].Y), std::make_pair(0, 0));
  EXPECT_EQ(std::make_pair(b.Tiles[1].X, b.Tiles[1].Y), std::make_pair(256, 0));
  EXPECT_EQ(std::make_pair(b.Tiles[2].X, b.Tiles[2].Y), std::make_pair(1152, 1152));

  // Nothing changed: no bytes, and the encoder stays as it was.
  const auto prev = enc.prev;
  const Time lastKey = enc.lastKey;
  encodedFrame same =
      enc.encode(std::make_shared<rgbaPicture>(*enc.prev), false, kT0.add(milliseconds(300)));
  EXPECT_TRUE(same.Bytes.empty());
  EXPECT_FALSE(same.Key);
  EXPECT_EQ(enc.prev, prev);
  EXPECT_EQ(enc.lastKey, lastKey);

  // More than 10 s after the last key frame one pixel is enough for another; exactly 10 s is not.
  EXPECT_FALSE(enc.encode(change(1), false, lastKey.add(std::chrono::seconds(10))).Key);
  EXPECT_TRUE(enc.encode(change(2), false, lastKey.add(std::chrono::seconds(11))).Key);
  EXPECT_EQ(enc.lastKey, lastKey.add(std::chrono::seconds(11)));

  // A new size, and a forced key frame of an unchanged picture.
  const Time t = enc.lastKey;
  EXPECT_TRUE(enc.encode(stripes(1280, 1024), false, t.add(milliseconds(100))).Key);
  encodedFrame forced = enc.encode(std::make_shared<rgbaPicture>(*enc.prev), true, t);
  EXPECT_TRUE(forced.Key);
  EXPECT_EQ(parsePictureFrame(forced.Bytes).SrcH, 1024u);
}

TEST(TileEncoder, ScalesBeforeComparing) {
  tileEncoder enc;
  enc.setProfile("auto", 0);
  auto wide = stripes(5120, 1440);
  const encodedFrame first = enc.encode(wide, false, kT0);
  pictureFrame k = parsePictureFrame(first.Bytes);
  EXPECT_EQ(std::make_pair(k.SrcW, k.SrcH), std::make_pair(5120u, 1440u));
  auto shown = djpegDecode(k.JPEG);
  EXPECT_EQ(std::make_pair(shown.W, shown.H), std::make_pair(1600, 450));
  EXPECT_EQ(enc.scrW, 5120);
  EXPECT_EQ(enc.prev->W, 1600);

  // Tiles are in transmitted pixels: the source pixel that the last one shows (5,120 · 1,599
  // / 1,600 and 1,440 · 449 / 450) is in the last tile, of 64 × 66.
  const encodedFrame corner = enc.encode(touched(*wide, {{5116, 1436}}), false, kT0);
  pictureFrame t = parsePictureFrame(corner.Bytes);
  ASSERT_EQ(t.Tiles.size(), 1u);
  EXPECT_EQ(std::make_tuple(t.Tiles[0].X, t.Tiles[0].Y, t.Tiles[0].W, t.Tiles[0].H),
            std::make_tuple(1536, 384, 64, 66));
  EXPECT_EQ(t.SrcW, 5120u);

  // A new width limit makes the next frame a key frame of the new size.
  EXPECT_TRUE(enc.setProfile("best", 0));
  encodedFrame best = enc.encode(wide, false, kT0);
  EXPECT_TRUE(best.Key);
  shown = djpegDecode(parsePictureFrame(best.Bytes).JPEG);
  EXPECT_EQ(std::make_pair(shown.W, shown.H), std::make_pair(3840, 1080));

  // A zero encoder still keeps to 320 pixels.
  tileEncoder zero;
  shown = djpegDecode(parsePictureFrame(zero.encode(stripes(1000, 500), false, kT0).Bytes).JPEG);
  EXPECT_EQ(std::make_pair(shown.W, shown.H), std::make_pair(320, 160));
}

TEST(ScaleDown, NearestNeighbourToTheWidth) {
  rgbaPicture hd(1920, 1080);
  const rgbaPicture s = scaleDown(hd, 1600);
  EXPECT_EQ(std::make_pair(s.W, s.H), std::make_pair(1600, 900));
  EXPECT_EQ(s.Pix.size(), size_t(1600) * 900 * 4);

  // Not wider: the same picture, moved when it can be.
  rgbaPicture narrow(1600, 1200);
  narrow.at(5, 5)[2] = 9;
  EXPECT_EQ(scaleDown(narrow, 1600).Pix, narrow.Pix);
  const uint8_t* data = narrow.Pix.data();
  EXPECT_EQ(scaleDown(std::move(narrow), 1600).Pix.data(), data);

  // 5 × 3 to 2: columns 0 and 2 (5 · x / 2), rows 0 (3 · y / 1 of a new height of 1).
  rgbaPicture small(5, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) small.at(x, y)[0] = uint8_t(10 * y + x);
  }
  const rgbaPicture r = scaleDown(small, 2);
  ASSERT_EQ(std::make_pair(r.W, r.H), std::make_pair(2, 1));
  EXPECT_EQ(r.at(0, 0)[0], 0);
  EXPECT_EQ(r.at(1, 0)[0], 2);
  // 4 × 4 to 3 high 3: rows and columns 0, 1, 2 (4 · i / 3).
  rgbaPicture sq(4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) sq.at(x, y)[1] = uint8_t(10 * y + x);
  }
  const rgbaPicture r3 = scaleDown(sq, 3);
  ASSERT_EQ(r3.H, 3);
  EXPECT_EQ(r3.at(2, 2)[1], 22);
  EXPECT_EQ(r3.at(1, 2)[1], 21);
}

TEST(TileEncoder, Profiles) {
  tileEncoder enc;
  EXPECT_FALSE(enc.setProfile("auto", 0));  // no earlier limit
  EXPECT_EQ(std::make_tuple(enc.mode, enc.maxW, enc.qMin, enc.qMax, enc.q),
            std::make_tuple(std::string("auto"), 1600, 30, 80, 65));
  EXPECT_EQ(enc.minIv, milliseconds(60));
  EXPECT_EQ(enc.maxIv, milliseconds(700));
  EXPECT_EQ(enc.interval, milliseconds(100));
  EXPECT_TRUE(enc.setProfile("best", 0));
  EXPECT_EQ(std::make_tuple(enc.maxW, enc.qMin, enc.qMax, enc.q),
            std::make_tuple(3840, 70, 90, 85));
  EXPECT_EQ(enc.maxIv, milliseconds(500));
  EXPECT_FALSE(enc.setProfile("best", 0));  // the same limit again

  struct Case {
    const char* mode;
    int fps;
    const char* reads;
    nanoseconds minIv, interval;
  } cases[] = {
      {"fast", 100, "fast", milliseconds(50), milliseconds(100)},  // capped at 30
      {"auto", 5, "auto", milliseconds(200), milliseconds(200)},
      {"best", 15, "best", nanoseconds(66'666'666), milliseconds(100)},
      {"best", 30, "best", milliseconds(50), milliseconds(100)},
      {"fast", 1, "fast", milliseconds(1000), milliseconds(1000)},
      {"fast", -3, "fast", milliseconds(50), milliseconds(100)},
      {"AUTO", 0, "auto", milliseconds(60), milliseconds(100)},
      {"turbo", 0, "auto", milliseconds(60), milliseconds(100)},
  };
  for (const Case& c : cases) {
    tileEncoder e;
    e.setProfile(c.mode, c.fps);
    EXPECT_EQ(e.mode, c.reads) << c.mode << " " << c.fps;
    EXPECT_EQ(e.minIv, c.minIv) << c.mode << " " << c.fps;
    EXPECT_EQ(e.interval, c.interval) << c.mode << " " << c.fps;
  }
}

TEST(TileEncoder, AdaptsQualityAndInterval) {
  tileEncoder enc;
  enc.setProfile("auto", 0);
  enc.adapt(milliseconds(400) + nanoseconds(999'999));  // whole milliseconds count
  EXPECT_EQ(enc.ema, 400);
  EXPECT_EQ(enc.q, 55);
  EXPECT_EQ(enc.interval, milliseconds(150));

  // Slow sends degrade to the floor of the profile and no further.
  for (int i = 0; i < 20; ++i) enc.adapt(milliseconds(2000));
  EXPECT_EQ(enc.q, 30);
  EXPECT_EQ(enc.interval, milliseconds(700));

  // A new profile resets the adaptation; ten fast sends in a row raise quality and pace.
  enc.setProfile("auto", 0);
  EXPECT_EQ(enc.ema, 0);
  for (int i = 0; i < 9; ++i) enc.adapt(milliseconds(10));
  EXPECT_EQ(enc.nGood, 9);
  EXPECT_EQ(enc.q, 65);
  enc.adapt(milliseconds(10));
  EXPECT_EQ(enc.nGood, 0);
  EXPECT_EQ(enc.q, 70);
  EXPECT_EQ(enc.interval, milliseconds(75));
  for (int i = 0; i < 10; ++i) enc.adapt(milliseconds(10));
  EXPECT_EQ(enc.q, 75);
  EXPECT_EQ(enc.interval, milliseconds(60));  // 56.25 ms is below minIv
  for (int i = 0; i < 20; ++i) enc.adapt(milliseconds(10));
  EXPECT_EQ(enc.q, 80);  // qMax
  EXPECT_EQ(enc.interval, milliseconds(60));

  // A send in the middle range breaks the run of fast ones.
  for (int i = 0; i < 5; ++i) enc.adapt(milliseconds(10));
  enc.adapt(milliseconds(200));
  EXPECT_GT(enc.ema, 40);
  EXPECT_EQ(enc.nGood, 0);

  // Slow with no room left: the run is broken too, nothing else moves.
  enc.setProfile("fast", 0);
  enc.q = enc.qMin;
  enc.interval = enc.maxIv;
  enc.nGood = 4;
  enc.adapt(milliseconds(900));
  EXPECT_EQ(enc.nGood, 0);
  EXPECT_EQ(enc.q, 25);
  EXPECT_EQ(enc.interval, milliseconds(400));
}

TEST(TileEncoder, ToRGBAAndSameTile) {
  auto pic = stripes(300, 200);
  EXPECT_EQ(tileEncoder::toRGBA(pic).get(), pic.get());

  // Screen memory: blue first, rows padded to 1,280 bytes.
  std::vector<uint8_t> mem(1280 * 200, 0xee);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) {
      const uint8_t* s = pic->at(x, y);
      uint8_t* d = mem.data() + size_t(y) * 1280 + size_t(x) * 4;
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
    }
  }
  auto drawn = tileEncoder::toRGBA(foreignPicture{mem.data(), 300, 200, 1280, true});
  EXPECT_EQ(drawn->Pix, pic->Pix);

  rgbaPicture other(*pic);
  const rcRect r{128, 128, 256, 200};
  EXPECT_TRUE(tileEncoder::sameTile(*pic, other, r));
  other.at(127, 199)[0] ^= 1;  // just outside
  other.at(256, 150)[0] ^= 1;
  EXPECT_TRUE(tileEncoder::sameTile(*pic, other, r));
  other.at(255, 199)[3] ^= 1;  // the last byte inside
  EXPECT_FALSE(tileEncoder::sameTile(*pic, other, r));
}

}  // namespace
}  // namespace pelkar
