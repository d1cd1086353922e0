#include "remote/common/monitors.h"

#include <algorithm>
#include <cstring>

namespace pelkar {

rgbaPicture cropImage(const rgbaPicture& pic, const rcRect& r) {
  const int x0 = std::max(r.X0, 0), y0 = std::max(r.Y0, 0);
  const int x1 = std::min(r.X1, pic.W), y1 = std::min(r.Y1, pic.H);
  if (x1 <= x0 || y1 <= y0) return pic;
  rgbaPicture out(x1 - x0, y1 - y0);
  for (int y = 0; y < out.H; ++y) {
    std::memcpy(out.at(0, y), pic.at(x0, y0 + y), size_t(out.W) * 4);
  }
  return out;
}

std::vector<rcEvent> mapEvents(const std::vector<rcEvent>& events, const rcRect& r,
                               const rcRect& full) {
  const int rw = r.X1 - r.X0, rh = r.Y1 - r.Y0;
  const int fw = full.X1 - full.X0, fh = full.Y1 - full.Y0;
  if (rw <= 0 || rh <= 0 || fw <= 0 || fh <= 0) return events;
  std::vector<rcEvent> out = events;
  for (rcEvent& e : out) {
    if (e.T != "move" && e.T != "down" && e.T != "up") continue;
    e.X = std::clamp((r.X0 + e.X * rw) / fw, 0.0, 1.0);
    e.Y = std::clamp((r.Y0 + e.Y * rh) / fh, 0.0, 1.0);
  }
  return out;
}

}  // namespace pelkar
