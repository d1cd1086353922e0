#pragma once
// Injected input on an X11 display through XTest, and the guard that finds the device's own
// windows by their WM_CLASS. Its own display connection, so that it never waits for the
// capture's. Used by the X11 screen source only; one thread at a time (its owner's lock).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_rules.h"
#include "platform/x11_lib.h"

namespace pelkar {

class x11Input : public inputDevice {
 public:
  x11Input() = default;
  ~x11Input() override = default;

  // Around each list of events: begin reads the root's size; end gives spare keys back their
  // empty mapping and sends what is buffered.
  void begin();
  void end();
  // Drops the wheel's remainder (with the rest of a session's state).
  void reset() { wheelSum_ = 0; }
  void close();

  std::string_view api() const override { return "XTest"; }
  std::string move(double x, double y) override;
  std::string button(mouseButton b, bool down) override;
  std::string wheel(int64_t d) override;
  std::string scanKey(uint16_t scan, bool down) override;
  std::optional<std::string> charKey(char32_t c, bool down) override;
  std::string virtualKey(uint8_t vk, bool extended, bool down) override;
  std::string typeChar(char32_t c) override;
  bool pointerOverDeviceUI() override;
  bool foregroundIsDeviceUI() override;

 private:
  // Empty when the connection and XTest are there, else the reason.
  std::string ready();
  std::string key(unsigned keycode, bool down);
  bool isDeviceUI(Window w);
  // Whether w or a window above it (up to the root) is the device's own.
  bool deviceUIUpwards(Window w);
  // The keyboard map, fetched once a list of events.
  bool loadKeymap();
  KeySym symAt(unsigned keycode, int level) const;

  x11Conn conn_;
  bool checked_ = false, hasTest_ = false;
  int width_ = 0, height_ = 0;
  int64_t wheelSum_ = 0;
  int minCode_ = 0, maxCode_ = 0, perCode_ = 0;
  std::vector<KeySym> keymap_;        // empty: not fetched in this list
  std::map<KeySym, unsigned> bound_;  // characters bound to spare keycodes in this list
};

}  // namespace pelkar
