#include "platform/input_rules.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace pelkar {
namespace {

struct scanEntry {
  std::string_view code;
  uint16_t scan;
};

// The PC's set-1 scan codes of the browser's physical key names.
constexpr std::array<scanEntry, 104> kScanCodes{{
    {"Escape", 0x01},
    {"Digit1", 0x02},
    {"Digit2", 0x03},
    {"Digit3", 0x04},
    {"Digit4", 0x05},
    {"Digit5", 0x06},
    {"Digit6", 0x07},
    {"Digit7", 0x08},
    {"Digit8", 0x09},
    {"Digit9", 0x0A},
    {"Digit0", 0x0B},
    {"Minus", 0x0C},
    {"Equal", 0x0D},
    {"Backspace", 0x0E},
    {"Tab", 0x0F},
    {"KeyQ", 0x10},
    {"KeyW", 0x11},
    {"KeyE", 0x12},
    {"KeyR", 0x13},
    {"KeyT", 0x14},
    {"KeyY", 0x15},
    {"KeyU", 0x16},
    {"KeyI", 0x17},
    {"KeyO", 0x18},
    {"KeyP", 0x19},
    {"BracketLeft", 0x1A},
    {"BracketRight", 0x1B},
    {"Enter", 0x1C},
    {"ControlLeft", 0x1D},
    {"KeyA", 0x1E},
    {"KeyS", 0x1F},
    {"KeyD", 0x20},
    {"KeyF", 0x21},
    {"KeyG", 0x22},
    {"KeyH", 0x23},
    {"KeyJ", 0x24},
    {"KeyK", 0x25},
    {"KeyL", 0x26},
    {"Semicolon", 0x27},
    {"Quote", 0x28},
    {"Backquote", 0x29},
    {"ShiftLeft", 0x2A},
    {"Backslash", 0x2B},
    {"KeyZ", 0x2C},
    {"KeyX", 0x2D},
    {"KeyC", 0x2E},
    {"KeyV", 0x2F},
    {"KeyB", 0x30},
    {"KeyN", 0x31},
    {"KeyM", 0x32},
    {"Comma", 0x33},
    {"Period", 0x34},
    {"Slash", 0x35},
    {"ShiftRight", 0x36},
    {"NumpadMultiply", 0x37},
    {"AltLeft", 0x38},
    {"Space", 0x39},
    {"CapsLock", 0x3A},
    {"F1", 0x3B},
    {"F2", 0x3C},
    {"F3", 0x3D},
    {"F4", 0x3E},
    {"F5", 0x3F},
    {"F6", 0x40},
    {"F7", 0x41},
    {"F8", 0x42},
    {"F9", 0x43},
    {"F10", 0x44},
    {"NumLock", 0x45},
    {"ScrollLock", 0x46},
    {"Numpad7", 0x47},
    {"Numpad8", 0x48},
    {"Numpad9", 0x49},
    {"NumpadSubtract", 0x4A},
    {"Numpad4", 0x4B},
    {"Numpad5", 0x4C},
    {"Numpad6", 0x4D},
    {"NumpadAdd", 0x4E},
    {"Numpad1", 0x4F},
    {"Numpad2", 0x50},
    {"Numpad3", 0x51},
    {"Numpad0", 0x52},
    {"NumpadDecimal", 0x53},
    {"IntlBackslash", 0x56},
    {"F11", 0x57},
    {"F12", 0x58},
    {"NumpadEnter", 0xE01C},
    {"ControlRight", 0xE01D},
    {"NumpadDivide", 0xE035},
    {"PrintScreen", 0xE037},
    {"AltRight", 0xE038},
    {"Home", 0xE047},
    {"ArrowUp", 0xE048},
    {"PageUp", 0xE049},
    {"ArrowLeft", 0xE04B},
    {"ArrowRight", 0xE04D},
    {"End", 0xE04F},
    {"ArrowDown", 0xE050},
    {"PageDown", 0xE051},
    {"Insert", 0xE052},
    {"Delete", 0xE053},
    {"MetaLeft", 0xE05B},
    {"MetaRight", 0xE05C},
    {"ContextMenu", 0xE05D},
}};

struct vkEntry {
  std::string_view key;
  uint8_t vk;
};

constexpr std::array<vkEntry, 32> kVirtualKeys{{
    {"Enter", 13},     {"Tab", 9},      {"Backspace", 8},   {"Escape", 27},    {"Delete", 46},
    {"Insert", 45},    {"Home", 36},    {"End", 35},        {"PageUp", 33},    {"PageDown", 34},
    {"ArrowLeft", 37}, {"ArrowUp", 38}, {"ArrowRight", 39}, {"ArrowDown", 40}, {"Shift", 16},
    {"Control", 17},   {"Alt", 18},     {"Meta", 91},       {"CapsLock", 20},  {" ", 32},
    {"F1", 112},       {"F2", 113},     {"F3", 114},        {"F4", 115},       {"F5", 116},
    {"F6", 117},       {"F7", 118},     {"F8", 119},        {"F9", 120},       {"F10", 121},
    {"F11", 122},      {"F12", 123},
}};

constexpr std::array<std::string_view, 11> kExtended{
    "ArrowLeft", "ArrowUp",  "ArrowRight", "ArrowDown", "Home", "End",
    "PageUp",    "PageDown", "Insert",     "Delete",    "Meta"};

// The kinds of pressed_ entries.
constexpr int kButton = 0, kScan = 1, kChar = 2, kVirtual = 3;

bool isModifier(std::string_view key) {
  return key == "Control" || key == "Alt" || key == "Meta";
}

// The one character of `s`, when it is exactly one.
std::optional<char32_t> singleRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto [r, n] = decodeRune(s);
  if (n != s.size()) return std::nullopt;
  return r;
}

mouseButton buttonOf(int64_t b) {
  if (b == 1) return mouseButton::middle;
  if (b == 2) return mouseButton::right;
  return mouseButton::left;
}

constexpr auto kLogEvery = std::chrono::seconds(60);

}  // namespace

std::optional<uint16_t> scanCodeOf(std::string_view code) {
  for (const scanEntry& e : kScanCodes) {
    if (e.code == code) return e.scan;
  }
  return std::nullopt;
}

std::optional<uint8_t> virtualKeyOf(std::string_view key) {
  for (const vkEntry& e : kVirtualKeys) {
    if (e.key == key) return e.vk;
  }
  return std::nullopt;
}

bool virtualKeyExtended(std::string_view key) {
  return std::find(kExtended.begin(), kExtended.end(), key) != kExtended.end();
}

inputInjector::inputInjector(inputDevice& dev, std::function<void(std::string_view)> log,
                             std::function<Clock::time_point()> now)
    : dev_(dev), log_(std::move(log)), now_(std::move(now)) {}

void inputInjector::inject(const std::vector<rcEvent>& events) {
  for (const rcEvent& e : events) {
    if (e.T == "move") {
      if (auto err = dev_.move(e.X, e.Y); !err.empty()) logInputFailure(err);
    } else if (e.T == "down" || e.T == "up") {
      if (auto err = dev_.move(e.X, e.Y); !err.empty()) logInputFailure(err);
      const bool down = e.T == "down";
      if (down && dev_.pointerOverDeviceUI()) {
        blockedButtons_.insert(e.B);
        logUIBlock();
        continue;
      }
      if (!down && blockedButtons_.erase(e.B) > 0) continue;
      const mouseButton b = buttonOf(e.B);
      track({kButton, uint32_t(b)}, down, dev_.button(b, down));
    } else if (e.T == "wheel") {
      if (dev_.pointerOverDeviceUI()) continue;
      if (auto err = dev_.wheel(e.D); !err.empty()) logInputFailure(err);
    } else if (e.T == "key") {
      if (e.Down && dev_.foregroundIsDeviceUI()) {
        logUIBlock();
        continue;
      }
      injectKey(e);
    } else if (e.T == "text") {
      if (dev_.foregroundIsDeviceUI()) {
        logUIBlock();
        continue;
      }
      std::string_view rest = e.Text;
      while (!rest.empty()) {
        auto [r, n] = decodeRune(rest);
        rest.remove_prefix(n);
        typeRune(r);
      }
    }
  }
}

void inputInjector::injectKey(const rcEvent& e) {
  if (isModifier(e.Key)) heldMods_[e.Key] = e.Down;
  if (e.Map) {
    if (auto scan = scanCodeOf(e.Code)) {
      track({kScan, *scan}, e.Down, dev_.scanKey(*scan, e.Down));
      return;
    }
  }
  const std::optional<char32_t> one = singleRune(e.Key);
  const bool modHeld =
      std::any_of(heldMods_.begin(), heldMods_.end(), [](const auto& m) { return m.second; });
  if (one && *one != U' ' && modHeld) {
    if (auto err = dev_.charKey(*one, e.Down)) {
      track({kChar, uint32_t(*one)}, e.Down, *err);
      return;
    }
  }
  if (auto vk = virtualKeyOf(e.Key)) {
    track({kVirtual, *vk | (virtualKeyExtended(e.Key) ? 0x100u : 0u)}, e.Down,
          dev_.virtualKey(*vk, virtualKeyExtended(e.Key), e.Down));
    return;
  }
  if (one && e.Down) typeRune(*one);
}

void inputInjector::typeRune(char32_t c) {
  if (c >= 0x10000) c = U'?';
  if (auto err = dev_.typeChar(c); !err.empty()) logInputFailure(err);
}

void inputInjector::track(const std::pair<int, uint32_t>& id, bool down, const std::string& err) {
  if (!err.empty()) {
    logInputFailure(err);
    return;
  }
  if (down) {
    pressed_.insert(id);
  } else {
    pressed_.erase(id);
  }
}

void inputInjector::releaseAll() {
  for (const auto& [kind, v] : pressed_) {
    std::string err;
    switch (kind) {
      case kButton:
        err = dev_.button(mouseButton(v), false);
        break;
      case kScan:
        err = dev_.scanKey(uint16_t(v), false);
        break;
      case kChar:
        err = dev_.charKey(char32_t(v), false).value_or("");
        break;
      default:
        err = dev_.virtualKey(uint8_t(v & 0xFF), (v & 0x100) != 0, false);
        break;
    }
    if (!err.empty()) logInputFailure(err);
  }
  pressed_.clear();
  heldMods_.clear();
  blockedButtons_.clear();
}

void inputInjector::logInputFailure(const std::string& err) {
  const auto t = now_();
  if (lastInputFailure_ && t - *lastInputFailure_ < kLogEvery) return;
  lastInputFailure_ = t;
  if (log_) log_("Eingabe vom Gerät abgelehnt (" + std::string(dev_.api()) + "): " + err);
}

void inputInjector::logUIBlock() {
  const auto t = now_();
  if (lastUIBlockLog_ && t - *lastUIBlockLog_ < kLogEvery) return;
  lastUIBlockLog_ = t;
  if (log_) {
    log_(
        "Eingabe des Technikers auf einem Fenster des Benutzers (Fernwartung aktiv/Chat) "
        "verworfen");
  }
}

}  // namespace pelkar
