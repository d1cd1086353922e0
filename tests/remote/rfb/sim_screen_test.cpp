#include "remote/rfb/sim_screen.h"

#include <gtest/gtest.h>

namespace pelkar {
namespace rfbsimtest {
namespace {

std::string rgb(const rgbaPicture& p, int x, int y) {
  const uint8_t* d = p.at(x, y);
  return fmt::format("{},{},{},{}", d[0], d[1], d[2], d[3]);
}

std::function<Time()> at(int64_t sec) {
  return [sec] { return Time::fromUnix(sec); };
}

TEST(SimScreen, MonitorsAndStrips) {
  simScreen one(1024, 640, 512, 320, 0, at(0));
  EXPECT_TRUE(one.Monitors().empty());
  simScreen two(2560, 800, 640, 400, 2, at(0));
  EXPECT_EQ(two.Monitors(), (std::vector<rcRect>{{0, 0, 1280, 800}, {1280, 0, 2560, 800}}));
  rgbaPicture p = two.Grab();
  // Background at row 0: blue-ish strip 0, red-tinted strip 1.
  EXPECT_EQ(rgb(p, 5, 100), fmt::format("{},{},{},255", 30 + 40 * 100 / 800, 60 + 50 * 100 / 800,
                                        110 + 70 * 100 / 800));
  EXPECT_EQ(rgb(p, 1285, 100), fmt::format("{},{},{},255", 150 + 70 * 100 / 800,
                                           60 + 50 * 100 / 800, 30 + 40 * 100 / 800));
  // One white mark on the first strip, two on the second.
  EXPECT_EQ(rgb(p, 65, 410), "255,255,255,255");
  EXPECT_NE(rgb(p, 95, 410), "255,255,255,255");
  EXPECT_EQ(rgb(p, 1280 + 95, 410), "255,255,255,255");
  rgbaPicture q = one.Grab();
  EXPECT_NE(rgb(q, 65, 410), "255,255,255,255");  // no marks with one monitor
  EXPECT_EQ(rgb(q, 0, 0), "236,236,236,255");
  EXPECT_EQ(rgb(q, 70, 170), "205,210,218,255");
  EXPECT_EQ(rgb(q, 50, 120), "70,70,80,255");
}

TEST(SimScreen, InputShowsInThePicture) {
  simScreen s(1024, 640, 512, 320, 0, at(59));
  rcEvent down{"down", 0.1, 0.33};
  s.Inject({down});
  EXPECT_EQ(s.pointer(), std::pair(102, 211));
  EXPECT_TRUE(s.tiles()[0]);
  rgbaPicture p = s.Grab();
  EXPECT_EQ(rgb(p, 70, 170), "46,155,58,255");
  // The pointer's tip and its widest row.
  EXPECT_EQ(rgb(p, 102, 211), "0,0,0,255");
  EXPECT_EQ(rgb(p, 102 + 11, 211 + 17), "0,0,0,255");
  EXPECT_NE(rgb(p, 102 + 12, 211 + 17), "0,0,0,255");
  // At second 59 the bar is 826 pixels long.
  EXPECT_EQ(rgb(p, 60 + 825, 372), "242,162,11,255");
  EXPECT_NE(rgb(p, 60 + 826, 372), "242,162,11,255");
  s.Inject({down});
  EXPECT_FALSE(s.tiles()[0]);

  rcEvent a{"key"}, b{"key"}, bs{"key"}, up{"key"};
  a.Key = "a", a.Down = true;
  b.Key = "b", b.Down = true;
  bs.Key = "Backspace", bs.Down = true;
  up.Key = "c";  // a release changes nothing
  rcEvent text{"text"};
  text.Text = "ü!";
  s.Inject({a, b, bs, up, text});
  EXPECT_EQ(s.typed(), "aü!");
  p = s.Grab();
  EXPECT_EQ(rgb(p, 66 + 20, 310), "30,30,30,255");
  EXPECT_EQ(rgb(p, 66 + 30, 310), "255,255,255,255");
  // A click on the second monitor toggles the same tile as on the first.
  simScreen two(2560, 800, 640, 400, 2, at(0));
  two.Inject({rcEvent{"down", (1280 + 100) / 2559.0, 200 / 799.0}});
  EXPECT_TRUE(two.tiles()[0]);
  // At second 0 the bar is empty; a pointer at the last column draws only its first column.
  simScreen edge(1024, 640, 1023, 0, 0, at(0));
  p = edge.Grab();
  EXPECT_NE(rgb(p, 60, 372), "242,162,11,255");
  EXPECT_EQ(rgb(p, 1023, 17), "0,0,0,255");
}

}  // namespace
}  // namespace rfbsimtest
}  // namespace pelkar
