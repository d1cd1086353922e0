#pragma once
// A drawn test screen for demonstrations and tests: a title bar, a window with six toggle
// tiles, an input field with what was typed, a bar growing with the seconds of the minute,
// a white mark per monitor and the pointer, so that every input shows in the next picture.
//
// Threads: Grab and Inject each hold the screen's lock for their whole run, so the RFB host
// may call them from its two threads at once and a picture never shows half an input list.

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "platform/screen.h"

namespace pelkar {

class simScreen : public screenSource, public monitorSource {
 public:
  // A screen of w × h with the pointer at (mx, my) and n monitors side by side (below 2: one
  // over the whole width). `clock` gives the seconds of the bar.
  simScreen(int w, int h, int mx, int my, int n = 0, std::function<Time()> clock = Time::now);

  void Close() override {}
  rgbaPicture Grab() override;
  void Inject(const std::vector<rcEvent>& events) override;
  std::vector<rcRect> Monitors() override;

  // For tests: the pointer, the tiles and what was typed.
  std::pair<int, int> pointer();
  std::array<bool, 6> tiles();
  std::string typed();

 private:
  std::mutex mu_;
  const int w_, h_, n_;
  int mx_, my_;
  std::array<bool, 6> tiles_{};
  std::vector<std::string> typed_;  // one character (UTF-8) an entry
  std::function<Time()> clock_;
};

}  // namespace pelkar
