#include "remote/common/frame.h"

#include "base/bytes.h"
#include "base/error.h"

namespace pelkar {

namespace {

uint32_t getBE(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

[[noreturn]] void badFrame(const std::string& why) {
  throw Error("Bildrahmen ungültig: " + why);
}

}  // namespace

pictureFrame parsePictureFrame(std::string_view b) {
  if (b.size() < kFrameHeader) {
    badFrame("Kopf zu kurz (" + std::to_string(b.size()) + " Bytes)");
  }
  pictureFrame f;
  f.Kind = uint8_t(b[0]);
  if (f.Kind != kKeyFrame && f.Kind != kTileFrame) {
    badFrame("unbekannte Art " + std::to_string(f.Kind));
  }
  f.SrcW = getBE(b, 1, 4);
  f.SrcH = getBE(b, 5, 4);
  if (f.Kind == kKeyFrame) {
    f.JPEG = b.substr(kFrameHeader);
    return f;
  }
  if (b.size() < kFrameHeader + 2) badFrame("Kachelzahl fehlt");
  const uint32_t n = getBE(b, kFrameHeader, 2);
  if (n == 0) badFrame("keine Kacheln");
  f.Tiles.reserve(n);
  size_t at = kFrameHeader + 2;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string tileNo = "Kachel " + std::to_string(i + 1);
    if (b.size() - at < kTileHeader) badFrame(tileNo + " abgeschnitten");
    pictureTile t;
    t.X = int(getBE(b, at, 2));
    t.Y = int(getBE(b, at + 2, 2));
    t.W = int(getBE(b, at + 4, 2));
    t.H = int(getBE(b, at + 6, 2));
    const uint32_t len = getBE(b, at + 8, 4);
    if (t.W < 1 || t.W > kTileSize || t.H < 1 || t.H > kTileSize) {
      badFrame(tileNo + " hat die Größe " + std::to_string(t.W) + " × " + std::to_string(t.H));
    }
    at += kTileHeader;
    if (len > b.size() - at) badFrame(tileNo + ": Länge über das Ende hinaus");
    t.JPEG = b.substr(at, len);
    at += len;
    f.Tiles.push_back(t);
  }
  if (at != b.size()) {
    badFrame(std::to_string(b.size() - at) + " Bytes nach der letzten Kachel");
  }
  return f;
}

void appendKeyFrameHeader(std::string& out, uint32_t srcW, uint32_t srcH) {
  out.push_back(char(kKeyFrame));
  appendBE(out, srcW, 4);
  appendBE(out, srcH, 4);
}

void appendTileFrameHeader(std::string& out, uint32_t srcW, uint32_t srcH, uint16_t count) {
  out.push_back(char(kTileFrame));
  appendBE(out, srcW, 4);
  appendBE(out, srcH, 4);
  appendBE(out, count, 2);
}

size_t beginTile(std::string& out, int x, int y, int w, int h) {
  if (w < 1 || w > kTileSize || h < 1 || h > kTileSize || x < 0 || y < 0 || x > 65535 ||
      y > 65535) {
    throw Error("Bildrahmen: Kachel " + std::to_string(w) + " × " + std::to_string(h) + " bei (" +
                std::to_string(x) + ", " + std::to_string(y) + ") passt nicht");
  }
  const size_t at = out.size();
  appendBE(out, uint32_t(x), 2);
  appendBE(out, uint32_t(y), 2);
  appendBE(out, uint32_t(w), 2);
  appendBE(out, uint32_t(h), 2);
  appendBE(out, 0, 4);
  return at;
}

void finishTile(std::string& out, size_t at) {
  const uint64_t len = out.size() - at - kTileHeader;
  if (len > UINT32_MAX) throw Error("Bildrahmen: Kachel zu groß");
  for (int i = 0; i < 4; ++i) out[at + 8 + size_t(i)] = char(uint8_t(len >> (8 * (3 - i))));
}

std::string writePictureFrame(const pictureFrame& f) {
  std::string out;
  if (f.Kind == kKeyFrame) {
    out.reserve(kFrameHeader + f.JPEG.size());
    appendKeyFrameHeader(out, f.SrcW, f.SrcH);
    out.append(f.JPEG);
    return out;
  }
  if (f.Kind != kTileFrame) throw Error("Bildrahmen: unbekannte Art " + std::to_string(f.Kind));
  if (f.Tiles.empty() || f.Tiles.size() > 65535) {
    throw Error("Bildrahmen: " + std::to_string(f.Tiles.size()) + " Kacheln");
  }
  appendTileFrameHeader(out, f.SrcW, f.SrcH, uint16_t(f.Tiles.size()));
  for (const pictureTile& t : f.Tiles) {
    const size_t at = beginTile(out, t.X, t.Y, t.W, t.H);
    out.append(t.JPEG);
    finishTile(out, at);
  }
  return out;
}

}  // namespace pelkar
