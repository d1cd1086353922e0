#pragma once
// Picture frames: the binary messages that carry a device's screen from the session worker
// through the gateway to the viewer and into recordings. All four read and write them here,
// so the layout below is kept in one place. Every number is unsigned big-endian.
//
//   key frame (kind 1):  kind u8 | source width u32 | source height u32 | JPEG to the end
//   tile frame (kind 2): kind u8 | source width u32 | source height u32 | count u16 |
//                        count × (x u16 | y u16 | w u16 | h u16 | length u32 | JPEG)
//
// The source size is the captured picture's before scaling; the drawing size is the key
// frame's JPEG's. Tiles lie on a 128 × 128 grid of the transmitted picture, 1 to 128 pixels
// each way, listed row by row. Pure functions, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

inline constexpr uint8_t kKeyFrame = 1;
inline constexpr uint8_t kTileFrame = 2;
inline constexpr int kTileSize = 128;
// Header of either kind; a tile frame's count comes after it.
inline constexpr size_t kFrameHeader = 9;
inline constexpr size_t kTileHeader = 12;

struct pictureTile {
  int X = 0, Y = 0, W = 0, H = 0;
  std::string_view JPEG;
};

// A frame as read. The views point into the bytes that were parsed and live as long as they.
struct pictureFrame {
  uint8_t Kind = 0;  // kKeyFrame or kTileFrame
  uint32_t SrcW = 0, SrcH = 0;
  std::string_view JPEG;           // kind 1
  std::vector<pictureTile> Tiles;  // kind 2, in frame order
};

// Reads a frame. Throws Error "Bildrahmen ungültig: …" with the reason for another kind, a
// header shorter than 9 bytes, a tile count of 0, a tile record cut short, a tile of width
// or height 0 or above 128, a length past the end and bytes after the last tile. The JPEG
// bytes themselves are not looked at.
pictureFrame parsePictureFrame(std::string_view bytes);

// The writer, in pieces so that an encoder can put each JPEG straight into the frame.
// Header of a key frame (the JPEG follows to the end) or of a tile frame with `count`
// tiles.
void appendKeyFrameHeader(std::string& out, uint32_t srcW, uint32_t srcH);
void appendTileFrameHeader(std::string& out, uint32_t srcW, uint32_t srcH, uint16_t count);
// A tile record's fields with the length left open; returns where the record starts, for
// finishTile once its JPEG has been appended. Throws Error for a tile outside 1 … 128 or a
// position beyond 65,535.
size_t beginTile(std::string& out, int x, int y, int w, int h);
// Sets the length of the record begun at `at` to everything appended after its fields.
void finishTile(std::string& out, size_t at);

// A whole frame from its parts: the exact bytes parsePictureFrame read it from. Throws Error
// for what beginTile refuses, another kind and a tile frame of no or more than 65,535 tiles.
std::string writePictureFrame(const pictureFrame& f);

}  // namespace pelkar
