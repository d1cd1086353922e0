// The picture frame reader and writer: every refusal the gateway and the viewer rely on, and
// the writer giving back exactly the bytes a frame was read from.
#include "remote/common/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace pelkar {
namespace {

// Writes the highest byte first and drops whatever lies above the given width. For 5120 in 4
// bytes, which is 0x1400, the result is 00 00 14 00.
std::string frameBE(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char(uint8_t(v >> (8 * i))));
  return out;
}

// A tile record with its JPEG stand-in.
std::string frameTile(int x, int y, int w, int h, std::string_view jpeg) {
  // Four 2-byte fields and a 4-byte length make 12 bytes before the picture. Nothing is checked
  // here, so the refusal cases can build sizes that are out of range.
  return frameBE(uint64_t(x), 2) + frameBE(uint64_t(y), 2) + frameBE(uint64_t(w), 2) +
         frameBE(uint64_t(h), 2) + frameBE(jpeg.size(), 4) + std::string(jpeg);
}

// Nine bytes in all: the kind, then source width and height. Any kind is accepted, which lets the
// tests ask for 0 and 3.
std::string frameHead(int kind) {
  return std::string(1, char(kind)) + frameBE(5120, 4) + frameBE(1440, 4);
}

TEST(PictureFrame, ReadsBothKindsAndWritesTheSameBytes) {
  const std::string key = frameHead(1) + "\xff\xd8jpeg";
  pictureFrame k = parsePictureFrame(key);
  EXPECT_EQ(k.Kind, kKeyFrame);
  EXPECT_EQ(k.SrcW, 5120u);
  EXPECT_EQ(k.SrcH, 1440u);
  EXPECT_EQ(k.JPEG, "\xff\xd8jpeg");
  EXPECT_EQ(writePictureFrame(k), key);

  // The tiles differ in size and picture length, so a wrong step between records would show. The
  // first record takes 13 bytes after the 9-byte head and 2-byte count, which puts the second at
  // offset 24.
  const std::string tiles = frameHead(2) + frameBE(2, 2) + frameTile(0, 0, 128, 128, "A") +
                            frameTile(1536, 384, 64, 66, "BC");
  pictureFrame t = parsePictureFrame(tiles);
  EXPECT_EQ(t.Kind, kTileFrame);
  ASSERT_EQ(t.Tiles.size(), 2u);
  EXPECT_EQ(t.Tiles[1].X, 1536);
  EXPECT_EQ(t.Tiles[1].Y, 384);
  EXPECT_EQ(t.Tiles[1].W, 64);
  EXPECT_EQ(t.Tiles[1].H, 66);
  EXPECT_EQ(t.Tiles[1].JPEG, "BC");
  EXPECT_EQ(writePictureFrame(t), tiles);

  // A key frame of no JPEG bytes is still a frame: the reader does not judge the picture.
  EXPECT_TRUE(parsePictureFrame(frameHead(1)).JPEG.empty());
}

TEST(PictureFrame, RefusesBrokenFrames) {
  // A valid record of 13 bytes to cut from: its first 11 end inside the length field, and its
  // first 8 keep position and size so that a false length can follow.
  const std::string one = frameTile(0, 0, 1, 1, "J");
  struct Case {
    const char* name;
    std::string bytes;
    // The part after the common prefix. Tiles are counted from 1 in these texts.
    const char* reason;
  } cases[] = {
      {"empty", "", "Kopf zu kurz (0 Bytes)"},
      {"8 bytes", frameHead(1).substr(0, 8), "Kopf zu kurz (8 Bytes)"},
      {"kind 0", frameHead(0), "unbekannte Art 0"},
      {"kind 3", frameHead(3) + frameBE(1, 2) + one, "unbekannte Art 3"},
      {"no count", frameHead(2), "Kachelzahl fehlt"},
      {"count 0", frameHead(2) + frameBE(0, 2), "keine Kacheln"},
      {"record cut", frameHead(2) + frameBE(1, 2) + one.substr(0, 11), "Kachel 1 abgeschnitten"},
      {"second missing", frameHead(2) + frameBE(2, 2) + one, "Kachel 2 abgeschnitten"},
      {"width 0", frameHead(2) + frameBE(1, 2) + frameTile(0, 0, 0, 5, "J"),
       "Kachel 1 hat die Größe 0 × 5"},
      {"height 0", frameHead(2) + frameBE(1, 2) + frameTile(0, 0, 5, 0, "J"),
       "Kachel 1 hat die Größe 5 × 0"},
      {"width 129", frameHead(2) + frameBE(1, 2) + frameTile(0, 0, 129, 1, "J"),
       "Kachel 1 hat die Größe 129 × 1"},
      {"height 129", frameHead(2) + frameBE(1, 2) + frameTile(0, 0, 1, 129, "J"),
       "Kachel 1 hat die Größe 1 × 129"},
      {"length past end", frameHead(2) + frameBE(1, 2) + one.substr(0, 8) + frameBE(2, 4) + "J",
       "Kachel 1: Länge über das Ende hinaus"},
      {"huge length",
       frameHead(2) + frameBE(1, 2) + one.substr(0, 8) + frameBE(0xffffffff, 4) + "J",
       "Kachel 1: Länge über das Ende hinaus"},
      {"left over", frameHead(2) + frameBE(1, 2) + one + "xy", "2 Bytes nach der letzten Kachel"},
  };
  for (const Case& c : cases) {
    try {
      parsePictureFrame(c.bytes);
      // Reached only if the parser threw nothing. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Bildrahmen ungültig: ") + c.reason) << c.name;
    }
  }
}

TEST(PictureFrame, WriterRefusesWhatNoReaderWouldTake) {
  pictureFrame f;
  // The same frame is changed step by step, starting as a tile frame with an empty list.
  f.Kind = kTileFrame;
  EXPECT_THROW(writePictureFrame(f), Error);  // no tiles
  f.Tiles.push_back({0, 0, 129, 1, "J"});
  EXPECT_THROW(writePictureFrame(f), Error);
  // 70000 does not fit the 2-byte position field; cut to 16 bits it would come out as 4464, so the
  // writer has to refuse it.
  f.Tiles[0] = {70000, 0, 1, 1, "J"};
  EXPECT_THROW(writePictureFrame(f), Error);
  f.Kind = 3;
  EXPECT_THROW(writePictureFrame(f), Error);
}

}  // namespace
}  // namespace pelkar
