#pragma once
// The picture side of a session: one tick captures the screen, encodes it and writes the frame
// to the link, keeps the statistics period and sends "stats" every 2 s, forces a key frame when
// asked and every 3 s of an unchanged screen, and adapts the encoder to how long each write
// took. The session worker runs the ticks at the encoder's interval; a benchmark runs them
// back to back.
//
// Threads: a frameTicker belongs to the one task that ticks it; only `needKey` is shared.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/timeutil.h"
#include "platform/screen.h"
#include "remote/device/encoder.h"

namespace pelkar {

// Where frames and messages go: true when the write succeeded.
class frameLink {
 public:
  virtual ~frameLink() = default;
  virtual bool text(std::string_view msg) = 0;
  virtual bool binary(std::string_view frame) = 0;
};

class frameTicker {
 public:
  using clock = std::chrono::steady_clock;
  // Turns the captured picture into the one to send (the worker crops to the chosen monitor
  // and notes the full bounds); empty: the picture itself.
  using preparer = std::function<rgbaPicture(rgbaPicture&&)>;

  // Starts with the profile "auto" without a frame-rate cap.
  frameTicker();

  // A quality choice: the encoder's profile; the caller sets needKey.
  void setProfile(std::string_view mode, int fps) { enc_.setProfile(mode, fps); }
  const tileEncoder& encoder() const { return enc_; }

  // One tick at `now`. `needKey` is read and cleared in one step. A failed capture skips the
  // tick; a failed write sets `needKey`. Returns the wait until the next tick.
  std::chrono::nanoseconds tick(screenSource& screen, frameLink& link, std::atomic<bool>& needKey,
                                const preparer& prepare, clock::time_point now);

 private:
  void stats(frameLink& link, clock::time_point now);

  tileEncoder enc_;
  clock::time_point statAt_{};  // unset before the first period
  int64_t statFrames_ = 0, statBytes_ = 0;
  std::chrono::nanoseconds statEnc_{0};
  clock::time_point lastSend_{};
};

}  // namespace pelkar
