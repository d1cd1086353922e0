// The X11 screen source against real X servers started here: Xvfb for one monitor, Xtigervnc
// (no VNC port) for monitors set with xrandr, and the probe window that reports the input it
// receives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/screen.h"
#include "x11_fixture.h"

namespace pelkar {
namespace {

using namespace x11test;
using nlohmann::json;

// A screen source with its log lines.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<screenSource> s = newScreen([this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

rcEvent ev(std::string t, double x = 0, double y = 0, int64_t b = 0, int64_t d = 0) {
  rcEvent e;
  e.T = std::move(t), e.X = x, e.Y = y, e.B = b, e.D = d;
  return e;
}
rcEvent key(std::string k, std::string code, bool map, bool down) {
  rcEvent e;
  e.T = "key", e.Key = std::move(k), e.Code = std::move(code), e.Map = map, e.Down = down;
  return e;
}

// Inside the probe's default window (100,100 400 × 300) on 1920 × 1080.
constexpr double kInX = 300.0 / 1920, kInY = 250.0 / 1080;

std::vector<int> field(const std::vector<json>& evs, const char* name) {
  std::vector<int> out;
  for (const json& j : evs) out.push_back(j[name].get<int>());
  return out;
}

TEST(X11Screen, PointerButtonsAndWheel) {
  XServer x(XServer::xvfb);
  Probe probe;
  Logged l;
  l.s->Inject({ev("move", 0.5, 0.25)});
  EXPECT_EQ(x.run("xdotool getmouselocation").substr(0, 12), "x:960 y:270 ");
  // Positions past the edges stay on the screen.
  l.s->Inject({ev("move", 1.5, -0.2)});
  EXPECT_EQ(x.run("xdotool getmouselocation").substr(0, 11), "x:1919 y:0 ");

  probe.mark();
  for (int64_t b : {0, 1, 2, 7}) {
    l.s->Inject({ev("down", kInX, kInY, b), ev("up", kInX, kInY, b)});
  }
  auto buttons = probe.settle({"bpress", "brelease"}, 8);
  EXPECT_EQ(field(buttons, "button"), (std::vector<int>{1, 1, 2, 2, 3, 3, 1, 1}));

  probe.mark();
  l.s->Inject({ev("wheel", kInX, kInY, 0, 100)});
  l.s->Inject({ev("wheel", kInX, kInY, 0, -100)});
  auto wheel = probe.settle({"bpress"}, 2);
  EXPECT_EQ(field(wheel, "button"), (std::vector<int>{5, 4}));
  // Small amounts add up to one step.
  probe.mark();
  l.s->Inject({ev("wheel", kInX, kInY, 0, 1)});
  EXPECT_TRUE(probe.settle({"bpress"}, 0).empty());
  l.s->Inject({ev("wheel", kInX, kInY, 0, 99)});
  EXPECT_EQ(field(probe.settle({"bpress"}, 1), "button"), (std::vector<int>{5}));
  EXPECT_EQ(l.count(), 0u);
  l.s->Close();
}

struct KeyCase {
  const char* name;
  std::vector<rcEvent> events;
  // (press or release, keycode) as the probe sees them
  std::vector<std::pair<std::string, int>> want;
};

TEST(X11Screen, Keys) {
  XServer x(XServer::xvfb);
  Probe probe;
  Logged l;
  const std::vector<KeyCase> cases = {
      {"scan code",
       {key("a", "KeyA", true, true), key("a", "KeyA", true, false)},
       {{"press", 38}, {"release", 38}}},
      {"extended scan code",
       {key("ArrowLeft", "ArrowLeft", true, true), key("ArrowLeft", "ArrowLeft", true, false)},
       {{"press", 113}, {"release", 113}}},
      {"unknown code takes the key name",
       {key("Enter", "Lang9", true, true), key("Enter", "Lang9", true, false)},
       {{"press", 36}, {"release", 36}}},
      {"character typed once on key-down",
       {key("c", "KeyC", false, true), key("c", "KeyC", false, false)},
       {{"press", 54}, {"release", 54}}},
      {"Meta is Super_L",
       {key("Meta", "", false, true), key("Meta", "", false, false)},
       {{"press", 133}, {"release", 133}}},
      {"Shift is Shift_L",
       {key("Shift", "", false, true), key("Shift", "", false, false)},
       {{"press", 50}, {"release", 50}}},
      {"a dead key sends nothing",
       {key("Dead", "", false, true), key("Dead", "", false, false)},
       {}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    probe.mark();
    l.s->Inject(c.events);
    auto got = probe.settle({"press", "release"}, c.want.size());
    std::vector<std::pair<std::string, int>> seen;
    for (const json& j : got) seen.emplace_back(j["ev"], j["keycode"]);
    EXPECT_EQ(seen, c.want);
  }

  // With Control held, a letter is its key with the Control state, pressed and released.
  probe.mark();
  l.s->Inject({key("Control", "ControlLeft", true, true), key("c", "KeyC", false, true),
               key("c", "KeyC", false, false), key("Control", "ControlLeft", true, false)});
  auto got = probe.settle({"press", "release"}, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(field(got, "keycode"), (std::vector<int>{37, 54, 54, 37}));
  EXPECT_EQ(got[1]["ev"], "press");
  EXPECT_TRUE(got[1]["state"].get<int>() & 4) << got[1];  // ControlMask
  EXPECT_EQ(got[2]["ev"], "release");

  // Text: from the map, with Shift, on a spare key, and "?" beyond the first plane; the
  // keyboard map is as before afterwards.
  const std::string before = x.run("xmodmap -pke");
  probe.mark();
  rcEvent text;
  text.T = "text", text.Text = "aA€😀";
  l.s->Inject({text});
  auto typed = probe.settle({"press"}, 4);
  std::vector<long> syms;
  for (const json& j : typed) {
    if (j["keycode"] != 50) syms.push_back(j["keysym"].get<long>());  // not the Shift
  }
  ASSERT_EQ(syms.size(), 4u);
  EXPECT_EQ(syms[0], 'a');
  EXPECT_EQ(syms[1], 'A');
  EXPECT_EQ(syms[2], 0x20AC);  // EuroSign
  EXPECT_EQ(syms[3], '?');
  EXPECT_EQ(x.run("xmodmap -pke"), before);
  EXPECT_EQ(l.count(), 0u);
  l.s->Close();
}

TEST(X11Screen, DeviceWindowsAreGuarded) {
  XServer x(XServer::xvfb);
  Probe probe({.cls = "TOLVIFernwartungFenster"});
  Logged l;
  // The user holds the button on the device's window; the technician's press there is
  // dropped and logged, its release dropped silently, a second release goes through.
  x.run("xdotool mousemove 150 150 mousedown 1");
  ASSERT_TRUE(probe.waitFor([](const json& j) { return j.value("ev", "") == "bpress"; }));
  probe.mark();
  l.s->Inject({ev("down", kInX, kInY, 0)});
  l.s->Inject({ev("up", kInX + 0.01, kInY, 0)});
  EXPECT_TRUE(probe.settle({"bpress", "brelease"}, 0).empty());
  ASSERT_EQ(l.count(), 1u);
  EXPECT_EQ(l.lines[0],
            "Eingabe des Technikers auf einem Fenster des Benutzers (Fernwartung aktiv/Chat) "
            "verworfen");
  // The pointer went to both places.
  auto motions = probe.since({"motion"});
  ASSERT_GE(motions.size(), 2u);
  EXPECT_EQ(motions[motions.size() - 2]["x"], 300);
  EXPECT_EQ(motions.back()["x"], int(kInX * 1920 + 0.01 * 1920));
  l.s->Inject({ev("up", kInX, kInY, 0)});
  EXPECT_EQ(field(probe.settle({"brelease"}, 1), "button"), (std::vector<int>{1}));

  // A key-down while the window has the focus is dropped; its key-up is not. (No repeats of
  // the key the user holds.)
  x.run("xset r off");
  x.run("xdotool keydown a");
  ASSERT_TRUE(probe.waitFor([](const json& j) { return j.value("ev", "") == "press"; }));
  probe.mark();
  l.s->Inject({key("b", "KeyB", true, true)});
  EXPECT_TRUE(probe.settle({"press", "release"}, 0).empty());
  l.s->Inject({key("a", "KeyA", true, false)});
  auto up = probe.settle({"press", "release"}, 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["ev"], "release");
  EXPECT_EQ(up[0]["keycode"], 38);
  // Within the minute the log line is not repeated.
  EXPECT_EQ(l.count(), 1u);
  l.s->Close();
}

// With a window manager the window in front is the one it names, whatever has the focus.
TEST(X11Screen, ActiveWindowOfTheWindowManager) {
  XServer x(XServer::xvfb);
  Probe user;
  Logged l;
  {
    Probe own({.cls = "TOLVIFernwartungFenster",
               .geometry = "200x100+1000+600",
               .focus = false,
               .active = true});
    // The user holds b (the server passes on releases of held keys only).
    x.run("xset r off");
    x.run("xdotool keydown b");
    ASSERT_TRUE(user.waitFor([](const json& j) { return j.value("ev", "") == "press"; }));
    user.mark();
    l.s->Inject({key("b", "KeyB", true, true)});
    EXPECT_TRUE(user.settle({"press", "release"}, 0).empty());
    l.s->Inject({key("b", "KeyB", true, false)});
    auto got = user.settle({"press", "release"}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["ev"], "release");
    EXPECT_EQ(l.count(), 1u);
  }
  // Once the user's own window is in front again, keys go through.
  x.run("xprop -root -remove _NET_ACTIVE_WINDOW");
  user.mark();
  l.s->Inject({key("b", "KeyB", true, true), key("b", "KeyB", true, false)});
  EXPECT_EQ(user.settle({"press", "release"}, 2).size(), 2u);
  l.s->Close();
}

// What the technician held is let go when the session ends or its link breaks.
TEST(X11Screen, HeldKeysAndButtonsAreReleased) {
  XServer x(XServer::xvfb);
  Probe probe;
  for (bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "Close" : "ReleaseAll");
    Logged l;
    probe.mark();
    l.s->Inject({key("Shift", "ShiftLeft", true, true), ev("down", kInX, kInY, 0)});
    ASSERT_EQ(probe.settle({"press", "bpress"}, 2).size(), 2u);
    probe.mark();
    if (viaClose) {
      l.s->Close();
    } else {
      dynamic_cast<inputReleaser&>(*l.s).ReleaseAll();
    }
    auto rel = probe.settle({"release", "brelease"}, 2);
    std::set<std::string> seen;
    for (const json& j : rel) seen.insert(j.dump());
    EXPECT_EQ(seen,
              (std::set<std::string>{R"({"button":1,"ev":"brelease"})",
                                     R"({"ev":"release","keycode":50,"keysym":65505,"state":1})"}));
    // Nothing is held any more: a second round releases nothing.
    probe.mark();
    dynamic_cast<inputReleaser&>(*l.s).ReleaseAll();
    EXPECT_TRUE(probe.settle({"release", "brelease"}, 0).empty());
  }
}

// With shared memory, and with plain copies from a server that does not offer it.
class X11Grab : public ::testing::TestWithParam<bool> {};

TEST_P(X11Grab, ShowsTheScreen) {
  XServer x(
      XServer::xvfb, "1920x1080",
      GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
  if (!GetParam()) {
    EXPECT_EQ(x.run("xdpyinfo").find("MIT-SHM"), std::string::npos);
  }
  Probe probe({.color = "1f8a4c"});
  EXPECT_EQ(screenSize(), (std::pair{1920, 1080}));
  auto s = newScreen();
  const rgbaPicture p = s->Grab();
  ASSERT_EQ(p.W, 1920);
  ASSERT_EQ(p.H, 1080);
  const uint8_t* px = p.at(300, 250);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x1f, 0x8a, 0x4c, 255}));
  // Outside the window the root's black.
  px = p.at(1000, 800);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0, 0, 0, 255}));
  // Each picture is its own.
  const rgbaPicture q = s->Grab();
  EXPECT_EQ(q.Pix, p.Pix);
  EXPECT_NE(q.Pix.data(), p.Pix.data());
  EXPECT_TRUE(dynamic_cast<monitorSource&>(*s).Monitors().empty());
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(X11Screen, X11Grab, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "SharedMemory" : "PlainCopy"; });

TEST(X11Screen, GrabFollowsTheRootSize) {
  XServer x(XServer::tigervnc);
  auto s = newScreen();
  EXPECT_EQ(s->Grab().W, 1920);
  x.run("xrandr -s 1280x1024");
  const rgbaPicture p = s->Grab();
  EXPECT_EQ(p.W, 1280);
  EXPECT_EQ(p.H, 1024);
  s->Close();
}

TEST(X11Screen, WithoutDisplay) {
  const char* old = std::getenv("DISPLAY");
  const std::string keep = old ? old : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(screenSize());
  Logged l;
  try {
    l.s->Grab();
    ADD_FAILURE() << "Grab without a display";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Bildschirm nicht verfügbar");
  }
  // Input has nowhere to go: logged once, not thrown.
  l.s->Inject({ev("move", 0.5, 0.5), ev("move", 0.1, 0.1)});
  ASSERT_EQ(l.count(), 1u);
  EXPECT_EQ(l.lines[0], "Eingabe vom Gerät abgelehnt (XTest): Bildschirm nicht verfügbar");
  EXPECT_TRUE(dynamic_cast<monitorSource&>(*l.s).Monitors().empty());
  l.s->Close();
  if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
}

// A server that goes away fails the calls, never the process.
TEST(X11Screen, ServerGoesAway) {
  XServer x(XServer::xvfb);
  Logged l;
  EXPECT_EQ(l.s->Grab().W, 1920);
  l.s->Inject({ev("move", 0.5, 0.5)});
  x.stop();
  // Tests running beside this one start X servers of their own, and one of them may take the
  // freed display number, to which the screen would rightly connect again.
  setenv("DISPLAY", ":65533", 1);
  for (int i = 0; i < 2; ++i) {
    try {
      l.s->Grab();
      ADD_FAILURE() << "Grab without a server";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()) == "Bildschirmaufnahme fehlgeschlagen" ||
                  std::string(e.what()) == "Bildschirm nicht verfügbar")
          << e.what();
    }
  }
  l.s->Inject({ev("move", 0.5, 0.5), ev("down", 0.5, 0.5)});
  l.s->Inject({ev("up", 0.5, 0.5)});
  EXPECT_EQ(l.count(), 1u);
  EXPECT_TRUE(dynamic_cast<monitorSource&>(*l.s).Monitors().empty());
  l.s->Close();
}

TEST(X11Screen, MonitorsInOrder) {
  XServer x(XServer::tigervnc);
  x.run("xrandr --fb 3840x1080");
  // Set right first: the list is ordered by position, not by setting.
  x.run("xrandr --setmonitor R 1920/508x1080/286+1920+0 none");
  x.run("xrandr --setmonitor L 1920/508x1080/286+0+0 VNC-0");
  auto s = newScreen();
  EXPECT_EQ(dynamic_cast<monitorSource&>(*s).Monitors(),
            (std::vector<rcRect>{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}));
  EXPECT_EQ(s->Grab().W, 3840);
  s->Close();
}

TEST(X11Screen, OsDescription) {
  const std::string d = osDescription();
  EXPECT_EQ(d.rfind("Linux – ", 0), 0u) << d;
  EXPECT_GT(d.size(), std::string("Linux – ").size());
}

}  // namespace
}  // namespace pelkar
