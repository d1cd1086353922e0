// The input rules above any window system, against a recording device: the order of the
// key paths, the guard's drops, what releaseAll lets go of, and the once-a-minute log lines
// on a clock the test moves.
#include "platform/input_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pelkar {
namespace {

// Records every call as one line; `noCharKey` plays a layout without the character's key,
// `failing` a platform that refuses every press.
struct RecordingDevice : inputDevice {
  std::vector<std::string> calls;
  bool overUI = false, frontUI = false, noCharKey = false, failing = false;

  // An empty string means the device took the input; any other text is the reason for refusing it.
  std::string result() const { return failing ? "abgewiesen" : ""; }
  std::string_view api() const override { return "Test"; }
  // Movements are not recorded, so they never show up in an expected list.
  std::string move(double, double) override { return result(); }
  std::string button(mouseButton b, bool down) override {
    // The call is noted before the result is known, so a refused press appears in calls too.
    calls.push_back("button " + std::to_string(int(b)) + (down ? " down" : " up"));
    return result();
  }
  std::string wheel(int64_t d) override {
    calls.push_back("wheel " + std::to_string(d));
    return result();
  }
  std::string scanKey(uint16_t scan, bool down) override {
    calls.push_back("scan " + std::to_string(scan) + (down ? " down" : " up"));
    return result();
  }
  std::optional<std::string> charKey(char32_t c, bool down) override {
    // A missing key is nullopt and leaves no line, unlike a refusal, which returns a text. This is
    // what sends the injector on to typeChar.
    if (noCharKey) return std::nullopt;
    calls.push_back("char " + std::to_string(uint32_t(c)) + (down ? " down" : " up"));
    return result();
  }
  std::string virtualKey(uint8_t vk, bool extended, bool down) override {
    calls.push_back("vk " + std::to_string(vk) + (extended ? " ext" : "") +
                    (down ? " down" : " up"));
    return result();
  }
  std::string typeChar(char32_t c) override {
    calls.push_back("type " + std::to_string(uint32_t(c)));
    return result();
  }
  bool pointerOverDeviceUI() override { return overUI; }
  bool foregroundIsDeviceUI() override { return frontUI; }
};

// With map set, the key goes by its code to scanKey; otherwise by its name to a virtual key or a
// character.
rcEvent keyEv(std::string key, bool down, std::string code = "", bool map = false) {
  rcEvent e;
  e.T = "key", e.Key = std::move(key), e.Down = down, e.Code = std::move(code), e.Map = map;
  return e;
}

TEST(InputRules, KeyPaths) {
  // While a modifier is held, a letter is pressed and released as a key, so "c" gives "char 99
  // down" and "char 99 up". Without one it is typed on key-down as "type 99", and its key-up sends
  // nothing.
  struct Case {
    const char* name;
    bool noCharKey;
    std::vector<rcEvent> events;
    std::vector<std::string> want;
  } cases[] = {
      {"a blank is its virtual key even with Control held",
       false,
       {keyEv("Control", true), keyEv(" ", true), keyEv(" ", false)},
       {"vk 17 down", "vk 32 down", "vk 32 up"}},
      {"a layout without the letter's key: typed once on key-down",
       true,
       {keyEv("Alt", true), keyEv("ß", true), keyEv("ß", false)},
       {"vk 18 down", "type 223"}},
      {"Control let go: the letter is typed again",
       false,
       {keyEv("Control", true), keyEv("c", true), keyEv("c", false), keyEv("Control", false),
        keyEv("c", true), keyEv("c", false)},
       {"vk 17 down", "char 99 down", "char 99 up", "vk 17 up", "type 99"}},
      {"a modifier by its scan code still counts as held",
       false,
       {keyEv("Control", true, "ControlLeft", true), keyEv("v", true)},
       {"scan 29 down", "char 118 down"}},
      {"extended virtual keys",
       false,
       {keyEv("Meta", true), keyEv("Meta", false), keyEv("Shift", true)},
       {"vk 91 ext down", "vk 91 ext up", "vk 16 down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new device and injector, because held modifiers are remembered between
    // events.
    RecordingDevice dev;
    dev.noCharKey = c.noCharKey;
    inputInjector inj(dev, {});
    inj.inject(c.events);
    EXPECT_EQ(dev.calls, c.want);
  }
}

TEST(InputRules, ReleaseAllLetsGoOfEveryPress) {
  RecordingDevice dev;
  inputInjector inj(dev, {});
  rcEvent down;
  down.T = "down", down.B = 2;
  // Control makes "x" a real key press that needs a release. ArrowUp arrives as scan code 57416,
  // which is 0xE048, the extended form of 0x48. Tab is already up again and must not be released
  // twice.
  inj.inject({keyEv("Control", true), keyEv("x", true), keyEv("ArrowUp", true, "ArrowUp", true),
              down, keyEv("Tab", true), keyEv("Tab", false)});
  dev.calls.clear();
  inj.releaseAll();
  // Sorted because the order of the releases is not part of what is tested.
  std::sort(dev.calls.begin(), dev.calls.end());
  EXPECT_EQ(dev.calls,
            (std::vector<std::string>{"button 2 up", "char 120 up", "scan 57416 up", "vk 17 up"}));
  // Control is no longer held, and nothing is left to release.
  dev.calls.clear();
  // If Control still counted as held, this would be "char 120 down". A typed character leaves
  // nothing pressed, so the second releaseAll adds no line.
  inj.inject({keyEv("x", true)});
  inj.releaseAll();
  EXPECT_EQ(dev.calls, (std::vector<std::string>{"type 120"}));
}

TEST(InputRules, LogLinesAtMostOnceAMinute) {
  using namespace std::chrono_literals;
  RecordingDevice dev;
  std::vector<std::string> lines;
  // The injector reads this variable through the lambda, so adding to it moves the clock. It
  // starts at the zero point, where the first line must still be logged.
  inputInjector::Clock::time_point now{};
  inputInjector inj(
      dev, [&](std::string_view l) { lines.emplace_back(l); }, [&] { return now; });
  const std::string block =
      "Eingabe des Technikers auf einem Fenster des Benutzers (Fernwartung aktiv/Chat) verworfen";
  rcEvent text;
  text.T = "text", text.Text = "ab";
  rcEvent wheel;
  wheel.T = "wheel", wheel.D = 100;

  dev.overUI = dev.frontUI = true;
  inj.inject({wheel});  // dropped without a line
  EXPECT_TRUE(lines.empty());
  // Two drops in one batch give one line. At 59 seconds the limit still holds; at exactly 60 the
  // next line is due.
  inj.inject({text, keyEv("a", true)});
  now += 59s;
  inj.inject({text});
  EXPECT_EQ(lines, std::vector<std::string>{block});
  now += 1s;
  inj.inject({text});
  EXPECT_EQ(lines, (std::vector<std::string>{block, block}));
  EXPECT_TRUE(dev.calls.empty());

  // Refused presses: their own line, on their own minute; nothing counts as pressed.
  lines.clear();
  dev.overUI = dev.frontUI = false;
  dev.failing = true;
  // The clock has not moved since the last dropped input, yet this line appears, so refusals keep
  // a minute of their own. 30 seconds later it stays silent, and after 61 it comes again.
  inj.inject({keyEv("Shift", true), keyEv("Tab", true)});
  now += 30s;
  inj.inject({keyEv("Tab", true)});
  EXPECT_EQ(lines, std::vector<std::string>{"Eingabe vom Gerät abgelehnt (Test): abgewiesen"});
  now += 31s;
  inj.inject({keyEv("Tab", true)});
  EXPECT_EQ(lines.size(), 2u);
  // The recorder has noted the refused presses, so it is emptied first; a release for a key that
  // never went down would show here.
  dev.calls.clear();
  inj.releaseAll();
  EXPECT_TRUE(dev.calls.empty());
}

}  // namespace
}  // namespace pelkar
