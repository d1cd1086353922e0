#pragma once
// Decodes a JPEG with libjpeg-turbo's djpeg, the reader independent of our encoder, into its
// size and red-green-blue pixels.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

struct djpegPicture {
  int W = 0, H = 0;
  std::string RGB;  // W * H * 3 bytes
  // The red, green and blue bytes of the pixel at (x, y).
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(RGB.data()) + (size_t(y) * W + x) * 3;
  }
};

// Fails the test (and returns an empty picture) when djpeg refuses the bytes.
inline djpegPicture djpegDecode(std::string_view jpeg) {
  TempDir dir;
  {
    std::ofstream f(dir.file("in.jpg"), std::ios::binary);
    f.write(jpeg.data(), std::streamsize(jpeg.size()));
  }
  const ToolResult r =
      runTool("djpeg -ppm -outfile '" + dir.file("out.ppm") + "' '" + dir.file("in.jpg") + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  djpegPicture p;
  std::ifstream in(dir.file("out.ppm"), std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> p.W >> p.H >> maxval;
  in.get();  // the one blank after the header
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(maxval, 255);
  if (magic != "P6" || p.W <= 0 || p.H <= 0) return {};
  p.RGB.resize(size_t(p.W) * size_t(p.H) * 3);
  in.read(p.RGB.data(), std::streamsize(p.RGB.size()));
  EXPECT_EQ(size_t(in.gcount()), p.RGB.size());
  return p;
}

}  // namespace pelkar::testing
