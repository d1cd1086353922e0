#include "remote/rfb/sim_screen.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace pelkar {
namespace {

struct SimPainter {
  rgbaPicture& p;
  // Fills columns x0..x1 and rows y0..y1 (ends excluded), clipped to the picture.
  void fill(int x0, int x1, int y0, int y1, uint8_t r, uint8_t g, uint8_t b) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, p.W);
    y1 = std::min(y1, p.H);
    for (int y = y0; y < y1; ++y) {
      uint8_t* d = p.at(x0, y);
      for (int x = x0; x < x1; ++x, d += 4) {
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = 255;
      }
    }
  }
};

int simPixel(double f, int size) {
  // Cut to an integer like a conversion of the product, kept inside the int range.
  double v = std::trunc(f * double(size - 1) + 0.5);
  if (!(v == v)) return 0;
  return int(std::clamp(v, -1e9, 1e9));
}

}  // namespace

simScreen::simScreen(int w, int h, int mx, int my, int n, std::function<Time()> clock)
    : w_(w), h_(h), n_(n), mx_(mx), my_(my), clock_(std::move(clock)) {}

rgbaPicture simScreen::Grab() {
  std::lock_guard lock(mu_);
  rgbaPicture pic(w_, h_);
  SimPainter P{pic};
  const int monW = n_ < 2 ? w_ : w_ / n_;
  const int64_t sec = clock_().sec;
  const int s = int(((sec % 60) + 60) % 60);
  for (int k = 0; monW > 0 && k * monW < w_; ++k) {
    const int M = k * monW, x1 = M + monW;
    for (int y = 0; y < h_; ++y) {
      uint8_t r, g, b;
      switch (k % 3) {
        case 0:
          r = uint8_t(30 + 40 * y / h_), g = uint8_t(60 + 50 * y / h_),
          b = uint8_t(110 + 70 * y / h_);
          break;
        case 1:
          r = uint8_t(150 + 70 * y / h_), g = uint8_t(60 + 50 * y / h_),
          b = uint8_t(30 + 40 * y / h_);
          break;
        default:
          r = uint8_t(30 + 40 * y / h_), g = uint8_t(130 + 70 * y / h_),
          b = uint8_t(60 + 50 * y / h_);
          break;
      }
      P.fill(M, x1, y, y + 1, r, g, b);
    }
    P.fill(M, x1, 0, 24, 236, 236, 236);
    P.fill(M + 40, x1 - 40, 110, h_ - 120, 246, 246, 248);
    P.fill(M + 40, x1 - 40, 110, 134, 70, 70, 80);
    for (int i = 0; i < 6; ++i) {
      if (tiles_[size_t(i)]) {
        P.fill(M + 60 + 150 * i, M + 190 + 150 * i, 160, 260, 46, 155, 58);
      } else {
        P.fill(M + 60 + 150 * i, M + 190 + 150 * i, 160, 260, 205, 210, 218);
      }
    }
    P.fill(M + 60, x1 - 60, 300, 336, 255, 255, 255);
    for (int i = 0; i <= 80 && i < int(typed_.size()); ++i) {
      P.fill(M + 66 + 10 * i, M + 73 + 10 * i, 308, 328, 30, 30, 30);
    }
    P.fill(M + 60, M + 60 + 14 * s, 370, 378, 242, 162, 11);
    if (n_ > 1) {
      for (int d = 0; d <= k; ++d)
        P.fill(M + 60 + 30 * d, M + 80 + 30 * d, 400, 440, 255, 255, 255);
    }
    if (M <= mx_ && mx_ < x1) {
      for (int d = 0; d < 18; ++d) P.fill(mx_, mx_ + 2 * d / 3 + 1, my_ + d, my_ + d + 1, 0, 0, 0);
    }
  }
  return pic;
}

void simScreen::Inject(const std::vector<rcEvent>& events) {
  std::lock_guard lock(mu_);
  const int monW = n_ < 2 ? w_ : w_ / n_;
  for (const rcEvent& e : events) {
    if (e.T == "move" || e.T == "up" || e.T == "down") {
      mx_ = simPixel(e.X, w_);
      my_ = simPixel(e.Y, h_);
      if (e.T != "down" || monW <= 0) continue;
      const int x = mx_ % monW;
      for (int i = 0; i < 6; ++i) {
        if (x >= 60 + 150 * i && x < 190 + 150 * i && my_ >= 160 && my_ < 260) {
          tiles_[size_t(i)] = !tiles_[size_t(i)];
        }
      }
    } else if (e.T == "key") {
      if (!e.Down) continue;
      if (e.Key == "Backspace") {
        if (!typed_.empty()) typed_.pop_back();
      } else if (!e.Key.empty() && runeCount(e.Key) == 1) {
        typed_.push_back(e.Key);
      }
    } else if (e.T == "text") {
      std::string_view rest = e.Text;
      while (!rest.empty()) {
        size_t len = std::max<size_t>(decodeRune(rest).second, 1);
        typed_.emplace_back(rest.substr(0, len));
        rest.remove_prefix(len);
      }
    }
  }
}

std::vector<rcRect> simScreen::Monitors() {
  std::lock_guard lock(mu_);
  std::vector<rcRect> out;
  if (n_ < 2) return out;
  const int monW = w_ / n_;
  for (int k = 0; k < n_; ++k) out.push_back({k * monW, 0, (k + 1) * monW, h_});
  return out;
}

std::pair<int, int> simScreen::pointer() {
  std::lock_guard lock(mu_);
  return {mx_, my_};
}

std::array<bool, 6> simScreen::tiles() {
  std::lock_guard lock(mu_);
  return tiles_;
}

std::string simScreen::typed() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& c : typed_) out += c;
  return out;
}

}  // namespace pelkar
