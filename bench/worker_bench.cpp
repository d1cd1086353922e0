// The session worker's frame loop over the simulated screen of two monitors (2,560 × 800)
// into a link that discards, beside the tile encoder alone on the same pictures in the same
// run: the ratio is the loop's own cost (statistics, the key-frame checks, the hand-over to the
// link). The reference adapts after each frame as the loop does, so both encode at the same
// qualities.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "remote/device/encoder.h"
#include "remote/device/frame_loop.h"
#include "remote/rfb/sim_screen.h"

namespace pelkar {
namespace {

constexpr int kW = 2560, kH = 800;
constexpr int kFrames = 60;
constexpr int kRuns = 7;

// The same pictures every run: the simulated screen with the pointer moving and the seconds
// bar growing from picture to picture.
std::vector<std::shared_ptr<const rgbaPicture>> pictures() {
  int64_t sec = 0;
  simScreen sim(kW, kH, 640, 400, 2, [&sec] { return Time{1'700'000'000 + sec, 0, 0}; });
  std::vector<std::shared_ptr<const rgbaPicture>> out;
  for (int i = 0; i < kFrames; ++i) {
    ++sec;
    sim.Inject({rcEvent{.T = "move", .X = 0.1 + 0.013 * i, .Y = 0.5}});
    out.push_back(std::make_shared<const rgbaPicture>(sim.Grab()));
  }
  return out;
}

// Hands out the prepared pictures in turn; copying them is the screen's cost, not the loop's,
// so each one is copied before the timed run.
class replayScreen : public screenSource {
 public:
  explicit replayScreen(std::vector<rgbaPicture> pics) : pics_(std::move(pics)) {}
  void Close() override {}
  rgbaPicture Grab() override { return std::move(pics_.at(next_++)); }
  void Inject(const std::vector<rcEvent>&) override {}

 private:
  std::vector<rgbaPicture> pics_;
  size_t next_ = 0;
};

class discardLink : public frameLink {
 public:
  bool text(std::string_view m) override {
    bytes += m.size();
    return true;
  }
  bool binary(std::string_view f) override {
    bytes += f.size();
    ++frames;
    return true;
  }
  size_t bytes = 0, frames = 0;
};

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const auto pics = pictures();
  double loopS = 1e30, encS = 1e30;
  size_t loopFrames = 0, encFrames = 0;
  for (int r = 0; r < kRuns; ++r) {
    std::vector<rgbaPicture> copies;
    for (const auto& p : pics) copies.push_back(*p);
    replayScreen screen(std::move(copies));
    discardLink link;
    frameTicker ticker;
    std::atomic<bool> needKey{true};
    const double s = bench::bestSeconds(
        [&] {
          for (int i = 0; i < kFrames; ++i) {
            ticker.tick(screen, link, needKey, {}, std::chrono::steady_clock::now());
          }
        },
        1);
    loopS = std::min(loopS, s);
    loopFrames = link.frames;

    // Copies of their own as the loop's, handed over so that the encoder frees each one when
    // it lets go of it, as it does in the loop.
    std::vector<std::shared_ptr<const rgbaPicture>> own;
    for (const auto& p : pics) own.push_back(std::make_shared<const rgbaPicture>(*p));
    tileEncoder enc;
    enc.setProfile("auto", 0);
    size_t frames = 0;
    const double e = bench::bestSeconds(
        [&] {
          for (int i = 0; i < kFrames; ++i) {
            if (enc.encode(std::move(own[size_t(i)]), i == 0, Time::now()).Bytes.empty()) continue;
            ++frames;
            // The loop adapts after every write; a discarding write is as fast as this one.
            enc.adapt(std::chrono::microseconds(1));
          }
        },
        1);
    encS = std::min(encS, e);
    encFrames = frames;
  }
  std::printf("session worker frame loop, %dx%d simulated screen, %d pictures (best of %d)\n", kW,
              kH, kFrames, kRuns);
  std::printf("  frame loop into a discarding link: %8.2f ms  (%zu frames)\n", loopS * 1e3,
              loopFrames);
  std::printf("  encoder alone, same pictures:      %8.2f ms  (%zu frames)\n", encS * 1e3,
              encFrames);
  std::printf("  loop / encoder: %.2f (goal <= 1.2)\n", loopS / encS);
  return 0;
}
