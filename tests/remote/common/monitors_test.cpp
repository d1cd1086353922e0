// Cropping a desktop picture to one monitor and mapping positions on it back to the desktop,
// on the layout of two 1920 × 1080 monitors side by side.
#include "remote/common/monitors.h"

#include <gtest/gtest.h>

namespace pelkar {
namespace {

const rcRect kLeft{0, 0, 1920, 1080}, kRight{1920, 0, 3840, 1080}, kFull{0, 0, 3840, 1080};

rcEvent at(std::string t, double x, double y) {
  rcEvent e;
  e.T = std::move(t), e.X = x, e.Y = y;
  return e;
}

TEST(Monitors, MapEvents) {
  struct Case {
    rcEvent in;
    rcRect mon;
    double x, y;
  } cases[] = {
      {at("down", 0.5, 0.5), kRight, 0.75, 0.5},
      {at("move", 1.2, 0.5), kRight, 1.0, 0.5},
      {at("up", -0.3, 1.5), kLeft, 0.0, 1.0},
      {at("move", 0.5, 0.25), kLeft, 0.25, 0.25},
      // Not a pointer position: passed on as it is.
      {at("wheel", 0.5, 0.5), kRight, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.T + " " + std::to_string(c.in.X));
    const std::vector<rcEvent> in{c.in};
    auto out = mapEvents(in, c.mon, kFull);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].X, c.x);
    EXPECT_DOUBLE_EQ(out[0].Y, c.y);
    EXPECT_EQ(in[0].X, c.in.X);  // the input list stays as it was
  }
  rcEvent k;
  k.T = "key", k.Key = "a", k.Down = true;
  auto out = mapEvents({k, at("move", 0.5, 0.5)}, kRight, rcRect{});
  EXPECT_EQ(out[0].Key, "a");
  EXPECT_EQ(out[1].X, 0.5);  // no picture yet: unchanged
}

TEST(Monitors, CropImage) {
  rgbaPicture p(40, 20);
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < p.W; ++x) p.at(x, y)[0] = uint8_t(x), p.at(x, y)[1] = uint8_t(y);
  }
  rgbaPicture c = cropImage(p, {20, 5, 40, 20});
  ASSERT_EQ(c.W, 20);
  ASSERT_EQ(c.H, 15);
  EXPECT_EQ(c.at(0, 0)[0], 20);
  EXPECT_EQ(c.at(0, 0)[1], 5);
  EXPECT_EQ(c.at(19, 14)[0], 39);
  // Sticking out: cut to the picture.
  c = cropImage(p, {30, -10, 60, 10});
  EXPECT_EQ(c.W, 10);
  EXPECT_EQ(c.H, 10);
  EXPECT_EQ(c.at(0, 0)[0], 30);
  EXPECT_EQ(c.at(0, 0)[1], 0);
  // Outside: the picture itself.
  EXPECT_EQ(cropImage(p, {50, 0, 90, 20}).Pix, p.Pix);
  EXPECT_EQ(cropImage(p, {10, 10, 10, 15}).W, 40);
}

TEST(Monitors, SortMonitors) {
  std::vector<rcRect> m = {
      {1920, 0, 3840, 1080}, {0, 1080, 1920, 2160}, {0, 0, 1920, 1080}, {0, 0, 1000, 500}};
  sortMonitors(m);
  EXPECT_EQ(
      m, (std::vector<rcRect>{
             {0, 0, 1920, 1080}, {0, 0, 1000, 500}, {0, 1080, 1920, 2160}, {1920, 0, 3840, 1080}}));
}

}  // namespace
}  // namespace pelkar
