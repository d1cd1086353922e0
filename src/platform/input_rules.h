#pragma once
// How a technician's input events become presses on the device, whatever the window system:
// the key tables, the order of the steps, the guard of the device's own windows, the
// press/release bookkeeping and the throttled log lines. A platform supplies an inputDevice
// with the few calls these rules need; the rules never talk to the window system themselves.
//
// Threads: one inputInjector is driven by one thread at a time (its owner's lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/screen.h"

namespace pelkar {

// The browser's physical key name (KeyboardEvent.code) to its PC scan code of set 1; extended
// keys carry 0xE0 in the high byte. Nothing for a name outside the table.
std::optional<uint16_t> scanCodeOf(std::string_view code);
// The browser's key name (KeyboardEvent.key) of a special key to its Windows virtual-key code,
// the numbering the platform layers translate from; nothing for other names.
std::optional<uint8_t> virtualKeyOf(std::string_view key);
// Whether the virtual-key event of this key name is an extended key.
bool virtualKeyExtended(std::string_view key);

enum class mouseButton { left, middle, right };

// What a platform offers the rules. Every press goes through one of the calls with down =
// true and is undone by the same call with down = false; a call that fails returns the
// platform's error text (empty on success).
class inputDevice {
 public:
  virtual ~inputDevice() = default;
  // The name shown in the failure log line ("XTest", "SendInput").
  virtual std::string_view api() const = 0;
  // The pointer to fractions x, y (0 to 1) of the whole desktop.
  virtual std::string move(double x, double y) = 0;
  virtual std::string button(mouseButton b, bool down) = 0;
  // A wheel turn of d (100 a step down, −100 a step up).
  virtual std::string wheel(int64_t d) = 0;
  // A key by its scan code (a value of the scan-code table).
  virtual std::string scanKey(uint16_t scan, bool down) = 0;
  // The key that carries character c in the keyboard layout, without its shift state;
  // nothing when the layout has no such key (the caller falls back).
  virtual std::optional<std::string> charKey(char32_t c, bool down) = 0;
  // A special key by its virtual-key code.
  virtual std::string virtualKey(uint8_t vk, bool extended, bool down) = 0;
  // Types one character (a press and a release).
  virtual std::string typeChar(char32_t c) = 0;
  // Whether the pointer rests on, or the keyboard focus is in, one of the program's own
  // windows on the device.
  virtual bool pointerOverDeviceUI() = 0;
  virtual bool foregroundIsDeviceUI() = 0;
};

class inputInjector {
 public:
  using Clock = std::chrono::steady_clock;
  // `log` gets each finished log line (may be empty: no log); `now` is the clock of the
  // once-a-minute limit.
  inputInjector(inputDevice& dev, std::function<void(std::string_view)> log,
                std::function<Clock::time_point()> now = Clock::now);

  void inject(const std::vector<rcEvent>& events);
  // Lets go of every key and button that an injected press holds down and forgets the held
  // modifiers and the blocked buttons: for the end of a session or a broken link, so that
  // nothing stays pressed for the user.
  void releaseAll();

 private:
  void injectKey(const rcEvent& e);
  void typeRune(char32_t c);
  // Records a press or a release of the key or button `id` so releaseAll can undo it.
  void track(const std::pair<int, uint32_t>& id, bool down, const std::string& err);
  void logInputFailure(const std::string& err);
  void logUIBlock();

  inputDevice& dev_;
  std::function<void(std::string_view)> log_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, bool> heldMods_;
  std::set<int64_t> blockedButtons_;
  // What injected presses hold down: (kind, value), kinds below.
  std::set<std::pair<int, uint32_t>> pressed_;
  std::optional<Clock::time_point> lastInputFailure_, lastUIBlockLog_;
};

}  // namespace pelkar
