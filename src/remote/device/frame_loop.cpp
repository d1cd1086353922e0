#include "remote/device/frame_loop.h"

#include "remote/common/session_link.h"

namespace pelkar {
namespace {

using namespace std::chrono;

constexpr auto kStatsEvery = seconds(2);
constexpr auto kStillKeyEvery = seconds(3);

double secondsOf(nanoseconds d) {
  return duration<double>(d).count();
}

}  // namespace

frameTicker::frameTicker() {
  enc_.setProfile("auto", 0);
}

void frameTicker::stats(frameLink& link, clock::time_point now) {
  if (statAt_ != clock::time_point{} && now - statAt_ <= kStatsEvery) return;
  if (statAt_ != clock::time_point{}) {
    const double secs = secondsOf(now - statAt_);
    linkStats s;
    s.Mode = enc_.mode;
    s.Q = enc_.q;
    s.Interval = enc_.interval;
    s.FPS = double(statFrames_) / secs;
    s.KBs = double(statBytes_) / 1024.0 / secs;
    if (enc_.prev) {
      s.W = enc_.prev->W;
      s.H = enc_.prev->H;
    }
    s.SrcW = enc_.scrW;
    s.SrcH = enc_.scrH;
    s.EncMs = statFrames_ == 0 ? 0
                               : double(duration_cast<microseconds>(statEnc_).count()) / 1000.0 /
                                     double(statFrames_);
    if (const std::string msg = linkStatsMessage(s); !msg.empty()) link.text(msg);
  }
  statAt_ = now;
  statFrames_ = 0;
  statBytes_ = 0;
  statEnc_ = nanoseconds(0);
}

nanoseconds frameTicker::tick(screenSource& screen, frameLink& link, std::atomic<bool>& needKey,
                              const preparer& prepare, clock::time_point now) {
  stats(link, now);
  const nanoseconds next = enc_.interval;
  std::shared_ptr<const rgbaPicture> pic;
  try {
    rgbaPicture grabbed = screen.Grab();
    pic = std::make_shared<const rgbaPicture>(prepare ? prepare(std::move(grabbed))
                                                      : std::move(grabbed));
  } catch (const std::exception&) {
    return next;
  }
  const auto encStart = clock::now();
  encodedFrame f;
  try {
    f = enc_.encode(pic, needKey.exchange(false), Time::now());
    if (f.Bytes.empty()) {
      if (lastSend_ != clock::time_point{} && clock::now() - lastSend_ < kStillKeyEvery) {
        return next;
      }
      f = enc_.encode(pic, true, Time::now());
    }
  } catch (const std::exception&) {
    needKey.store(true);
    return next;
  }
  const auto sendStart = clock::now();
  statFrames_ += 1;
  statEnc_ += sendStart - encStart;
  statBytes_ += int64_t(f.Bytes.size());
  if (!link.binary(f.Bytes)) {
    needKey.store(true);
    return next;
  }
  lastSend_ = clock::now();
  enc_.adapt(lastSend_ - sendStart);
  return next;
}

}  // namespace pelkar
