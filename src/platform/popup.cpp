#include "platform/popup.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/browser_window.h"
#include "platform/devtools_bridge.h"
#include "platform/popup_x11.h"
#include "platform/user_dirs.h"

namespace pelkar {
namespace {

std::atomic<int> gPopupOpen{0};

std::mutex gPopupLogMu;
std::function<void(std::string_view)> gPopupLog;

template <typename... Args>
void popupLog(const std::string& title, fmt::format_string<Args...> format, Args&&... args) {
  const std::string line =
      fmt::format("Fenster „{}“: {}", title, fmt::format(format, std::forward<Args>(args)...));
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lock(gPopupLogMu);
    log = gPopupLog;
  }
  if (log) {
    log(line);
  } else {
    logLine(line);
  }
}

constexpr std::string_view kPopupBinding = "__pelkarPopup";
constexpr int kShowAfterMs = 2500;
// How often a shown window's page is measured against the height last asked for, and placed
// again while it differs: a busy machine may lose a change of size that came while the
// window manager was still showing the window.
constexpr int kSizeChecks = 8;
constexpr auto kSizeCheckEvery = std::chrono::milliseconds(400);

Json argJson(std::string_view raw, size_t pos) {
  try {
    return parseJson(raw);
  } catch (const std::exception&) {
    throw Error(fmt::format("Argument {}: kein gültiger JSON-Wert", pos));
  }
}

[[noreturn]] void wrongKind(size_t pos, std::string_view want) {
  throw Error(fmt::format("Argument {}: {} erwartet", pos, want));
}

template <typename T>
T wholeArg(std::string_view raw, size_t pos, std::string_view want) {
  const Json v = argJson(raw, pos);
  int64_t n = 0;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    wrongKind(pos, want);
  }
  if (!v.is_number_integer()) wrongKind(pos, want);
  n = v.get<int64_t>();
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) wrongKind(pos, want);
  return static_cast<T>(n);
}

std::string dataHome() {
  return userDataHome();
}

// The page as a file URL: every byte but the unreserved ones and "/" escaped, as the browser
// writes it back in its events.
std::string fileURL(std::string_view path) {
  std::string out = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The window's title is its page's: the caller's title replaces the page's own.
std::string withTitle(const std::string& html, const std::string& title) {
  if (title.empty()) return html;
  const std::string tag = "<title>" + htmlEscape(title) + "</title>";
  const size_t open = html.find("<title>");
  const size_t close = open == std::string::npos ? open : html.find("</title>", open);
  if (close != std::string::npos) {
    return html.substr(0, open) + tag + html.substr(close + std::string_view("</title>").size());
  }
  if (const size_t head = html.find("<head>"); head != std::string::npos) {
    return html.substr(0, head + 6) + tag + html.substr(head + 6);
  }
  return tag + html;
}

// The profile's settings, merged into what the browser kept of an earlier run: the window
// manager's own title bar and frame, no offer to translate the German pages, no private
// window, no printing, and a last exit that counts as clean, so that no bar offers to restore
// pages. The developer tools stay on: switched off, they also refuse the pipe a page the
// auto-attach missed ("Not allowed"), so only the guard below keeps them out of reach.
void writePreferences(const std::string& profile) {
  const std::string dir = joinPath(profile, "Default");
  realFS().createDirs(dir, 0700);
  const std::string path = joinPath(dir, "Preferences");
  Json prefs = Json::object();
  try {
    prefs = parseJson(readFile(path));
  } catch (const std::exception&) {
    prefs = Json::object();
  }
  if (!prefs.is_object()) prefs = Json::object();
  auto section = [&prefs](const char* name) -> Json& {
    Json& v = prefs[name];
    if (!v.is_object()) v = Json::object();
    return v;
  };
  section("browser")["custom_chrome_frame"] = false;
  section("translate")["enabled"] = false;
  prefs["translate_blocked_languages"] = Json::array({"de"});
  section("intl")["accept_languages"] = "de-DE,de";
  section("incognito")["mode_availability"] = 1;
  section("printing")["enabled"] = false;
  section("profile")["exit_type"] = "Normal";
  section("profile")["exited_cleanly"] = true;
  section("download")["prompt_for_download"] = false;
  writeFileAtomic(path, prefs.dump(), 0600);
}

// Run at the start of every document before the page's own scripts: the window is the page
// and nothing of the browser around it. No context menu (it would lead to the developer
// tools, printing and saving), no zoom by Ctrl and the wheel or a pinch, no file dropped into
// the window (the browser would open it in place of the page), and no browser keys: function
// keys (reload, developer tools, full screen, find), Alt with a key (history, menu) and Ctrl
// with a key other than the editing ones. AltGr comes as Ctrl and Alt together and types.
constexpr std::string_view kGuardScript = R"JS((() => {
  const stop = (e) => { e.preventDefault(); e.stopImmediatePropagation(); };
  addEventListener('contextmenu', stop, true);
  addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { capture: true, passive: false });
  for (const t of ['gesturestart', 'gesturechange', 'gestureend']) addEventListener(t, stop, true);
  addEventListener('dragover', (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  }, true);
  addEventListener('drop', stop, true);
  const nav = ['arrowleft', 'arrowright', 'arrowup', 'arrowdown', 'home', 'end', 'backspace', 'delete'];
  const editing = new Set(['a', 'c', 'v', 'x', 'z', 'y', ...nav]);
  addEventListener('keydown', (e) => {
    const k = String(e.key || '').toLowerCase();
    if (k === 'f4' && e.altKey) return;
    if (/^f\d+$/.test(k) || k.startsWith('browser')) return e.preventDefault();
    if (e.ctrlKey && e.altKey) return;
    if (e.ctrlKey || e.metaKey) {
      if (!editing.has(k) || (e.shiftKey && !nav.includes(k) && k !== 'z')) e.preventDefault();
      return;
    }
    if (e.altKey) e.preventDefault();
  }, true);
})();
)JS";

// One message for the window's own thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  std::string session, targetId;
  bool pageGone = false;
  int sentBack = 0;
};

struct Host {
  std::string profileDir;
  bool perWindowProfile = true;  // made here and removed with the window
  bool deviceClass = true;
  bool counted = true;
};

// The window's frame as the browser reports it: outer bounds minus the page's viewport, in
// the browser's own units (device-independent pixels), and the scale of those units. Read
// until two readings agree: right after a change of size the viewport lags behind.
struct Frame {
  int windowId = 0;
  int fw = 0, fh = 0;
  int ow = 0, oh = 0;  // the outer size as it is now
  double scale = 1;
  bool ok = false;
  bool operator==(const Frame&) const = default;
};

std::optional<Frame> readFrameOnce(DevToolsBridge& bridge, const std::string& session,
                                   const std::string& targetId) {
  auto win = bridge.call("Browser.getWindowForTarget", Json({{"targetId", targetId}}).dump());
  if (!win) return std::nullopt;
  Json w = parseJson(*win);
  Frame f;
  f.windowId = w.value("windowId", 0);
  const Json bounds = w.value("bounds", Json::object());
  auto inner = bridge.call(
      "Runtime.evaluate",
      R"({"expression":"[innerWidth, innerHeight, devicePixelRatio]","returnByValue":true})",
      session);
  if (!inner) return std::nullopt;
  const Json v = parseJson(*inner).value("result", Json::object()).value("value", Json::array());
  if (!v.is_array() || v.size() != 3 || !v[0].is_number() || !v[1].is_number() ||
      !v[2].is_number()) {
    return std::nullopt;
  }
  f.ow = bounds.value("width", 0);
  f.oh = bounds.value("height", 0);
  f.fw = std::max(0, bounds.value("width", 0) - v[0].get<int>());
  f.fh = std::max(0, bounds.value("height", 0) - v[1].get<int>());
  f.scale = std::max(0.5, v[2].get<double>());
  f.ok = true;
  return f;
}

Frame readFrame(DevToolsBridge& bridge, const std::string& session, const std::string& targetId) {
  std::optional<Frame> last;
  for (int i = 0; i < 25; ++i) {
    auto f = readFrameOnce(bridge, session, targetId);
    if (f && last && *f == *last) return *f;
    last = f;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return last.value_or(Frame{});
}

// Off the screen until shown. A window manager brings such a window back onto the screen
// (at its corner) until the host has iconified it, so with one running the window starts
// where it will be shown instead.
std::string startPosition(const popupOpts& o, const popupScreen& scr, int h) {
  if (!popupWMRuns()) return "--window-position=-32000,-32000";
  const int w = o.W * scr.dpi / 96;
  h = std::min(h * scr.dpi / 96, scr.h * 9 / 10);
  const int margin = 12 * scr.dpi / 96;
  const int x = o.Corner ? scr.x + scr.w - w - margin : scr.x + (scr.w - w) / 2;
  const int y = o.Corner ? scr.y + scr.h - h - margin : scr.y + (scr.h - h) / 2;
  return fmt::format("--window-position={},{}", std::max(0, x), std::max(0, y));
}

// The window's life, on the caller's thread; the browser's messages come in on its reader
// thread and are handled here, one at a time, in the order the page sent them.
bool runPopup(popupOpts o, const Host& host) {
  const std::string title = o.Title;
  // Chromium would need --no-sandbox as root, which we never pass.
  if (geteuid() == 0) return popupLog(title, "kein Fenster möglich (als root)"), false;
  if (!popupDisplayOK()) return popupLog(title, "kein Fenster möglich (keine Anzeige)"), false;
  const std::string program = findChromium();
  if (program.empty()) return popupLog(title, "kein Fenster möglich (kein Chromium)"), false;

  std::string profile = host.profileDir;
  try {
    realFS().createDirs(host.perWindowProfile ? profile : profile, 0700);
  } catch (const std::exception&) {
    return false;
  }
  if (host.perWindowProfile) {
    // Two windows on one profile would merge into one browser process.
    std::string templ = joinPath(profile, "fenster-XXXXXX");
    if (!mkdtemp(templ.data())) return false;
    profile = templ;
  }
  struct Cleanup {
    std::string dir;
    bool remove;
    ~Cleanup() {
      if (!remove) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{profile, host.perWindowProfile};

  // The window is an app window from its first paint: the browser starts on the page itself,
  // never on a blank page that is then sent elsewhere (a window of a blank start leaves app
  // mode on that navigation and shows tabs and an address bar).
  const std::string pageFile = joinPath(profile, "fenster.html");
  const std::string pageURL = fileURL(pageFile);
  try {
    writeFileAtomic(pageFile, withTitle(o.HTML, o.Title), 0600);
    writePreferences(profile);
  } catch (const std::exception&) {
    return false;
  }

  const bool dark = systemDark(defaultRunner());
  const uint64_t focusBefore = o.NoFocus ? popupFocusNow() : 0;
  popupScreen scr = popupScreenNow();
  const int firstH = std::max(o.H, 120);

  // Chromium on Linux takes its language from the environment, not from --lang: the file
  // chooser and the browser's own texts are German only with LANGUAGE. `env` runs the browser
  // in its own process, so the window's process is still the one started here.
  std::vector<std::string> args = {
      "/usr/bin/env",
      "LANGUAGE=de",
      program,
      "--app=" + pageURL,
      "--user-data-dir=" + profile,
      startPosition(o, scr, firstH),
      fmt::format("--window-size={},{}", o.W * scr.dpi / 96, firstH * scr.dpi / 96),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-pinch",
      "--overscroll-history-navigation=0",
      "--disable-features=Translate",
      "--lang=de",
      "--remote-debugging-pipe"};
  if (host.deviceClass) args.push_back("--class=" + std::string(popupClassName));

  Inbox inbox;
  DevToolsBridge bridge(
      {std::string(kPopupBinding), std::string(kGuardScript) + popupInstallScript(o.Binds), pageURL,
       false, true},
      [&inbox](const std::string&, int, const std::string& payload) {
        std::lock_guard lock(inbox.mu);
        inbox.messages.push_back(payload);
        inbox.cv.notify_all();
      },
      [&](const std::string& session, const std::string& targetId) {
        {
          std::unique_lock lock(inbox.mu);
          if (!inbox.session.empty()) {
            // The window is its one page: any other (a link's new window, a pop-up of the
            // page) is closed as it comes.
            lock.unlock();
            bridge.send("Target.closeTarget", Json({{"targetId", targetId}}).dump());
            return;
          }
          inbox.session = session;
          inbox.targetId = targetId;
          inbox.cv.notify_all();
        }
        popupLog(title, "Seite verbunden");
        // The page's palette follows the user's, and no white flashes up before it.
        Json media = {{"features", Json::array({{{"name", "prefers-color-scheme"},
                                                 {"value", dark ? "dark" : "light"}}})}};
        bridge.send("Emulation.setEmulatedMedia", media.dump(), session);
        const int grey = dark ? 32 : 243;
        Json bg = {{"color", {{"r", grey}, {"g", grey}, {"b", grey}, {"a", 1}}}};
        bridge.send("Emulation.setDefaultBackgroundColorOverride", bg.dump(), session);
      },
      [&](const std::string& method, const std::string& session, const std::string& params) {
        if (method == "Page.frameNavigated") {
          // The main frame that leaves its page is sent back to it; a few times at most, so
          // that a page that cannot load does not keep the browser busy for good.
          const Json frame = parseJson(params).value("frame", Json::object());
          if (frame.contains("parentId") || frame.value("url", "") == pageURL) return;
          {
            std::lock_guard lock(inbox.mu);
            if (session != inbox.session || ++inbox.sentBack > 20) return;
          }
          bridge.send("Page.navigate", Json({{"url", pageURL}}).dump(), session);
          return;
        }
        if (method == "Page.loadEventFired") {
          // A document the browser made before the page was set up (on a busy machine the
          // hold at the start does not always come first) has loaded without the binding: its
          // buttons would do nothing and it never reports ready. It is loaded once more, now
          // with the binding in place.
          {
            std::lock_guard lock(inbox.mu);
            if (session != inbox.session) return;
          }
          const std::string probe =
              "location.href === 'about:blank' || typeof window.__ready === 'function'";
          bridge.send(
              "Runtime.evaluate", Json({{"expression", probe}, {"returnByValue", true}}).dump(),
              session,
              [&bridge, &inbox, &title, &pageURL, session](const std::optional<std::string>& r) {
                bool set = true;
                try {
                  if (r) set = parseJson(*r).value("result", Json::object()).value("value", true);
                } catch (const std::exception&) {
                  set = true;
                }
                if (set) return;
                {
                  std::lock_guard lock(inbox.mu);
                  if (++inbox.sentBack > 20) return;
                }
                popupLog(title, "Seite ohne Anbindung geladen, neu geladen");
                bridge.send("Page.navigate", Json({{"url", pageURL}}).dump(), session);
              });
          return;
        }
        if (method != "Target.detachedFromTarget" && method != "Target.targetDestroyed") return;
        const Json p = parseJson(params);
        std::lock_guard lock(inbox.mu);
        if (p.value("sessionId", "") == inbox.session ||
            p.value("targetId", "") == inbox.targetId) {
          inbox.pageGone = true;
          inbox.cv.notify_all();
        }
      });

  std::optional<BrowserWindow> window;
  try {
    window.emplace(args, [&bridge](std::string_view m) { bridge.onMessage(m); });
  } catch (const std::exception& e) {
    popupLog(title, "Browser nicht gestartet: {}", e.what());
    return false;
  }
  popupLog(title, "Browser gestartet (PID {})", window->pid());
  if (host.counted) ++gPopupOpen;
  struct Uncount {
    bool on;
    ~Uncount() {
      if (on) --gPopupOpen;
    }
  } uncount{host.counted};
  bridge.start(*window);
  bridge.send("Browser.setDownloadBehavior", R"({"behavior":"deny"})");
  if (o.OnOpen) o.OnOpen(window->pid());

  // The time without a ready counts from the page's attach: a busy machine may take longer
  // than that to start the browser, and a window shown at its first height before its page
  // could load is placed again when the page's own height comes.
  std::optional<std::chrono::steady_clock::time_point> pageAt;
  bool shown = false, closing = false, timerDone = false, tried = false, iconified = false;
  bool xIconic = false;  // the manager was asked to iconify the window as soon as it showed
  const bool wm = popupWMRuns();
  std::chrono::steady_clock::time_point closeAsked;
  std::optional<Frame> frame;
  uint64_t xwin = 0;
  // A window that must not take the focus hands it back when it is shown, but the window
  // manager handles the de-iconify on its own time and may focus the window afterwards. So
  // the focus is watched until the manager has put the window in the normal state and then
  // left the focus alone for a few checks; a few hand-backs at most, so that a user who
  // clicks the window at once keeps it after that.
  struct FocusGuard {
    bool on = false;
    int settled = 0, returned = 0;
    std::chrono::steady_clock::time_point next;
  } guard;

  auto session = [&] {
    std::lock_guard lock(inbox.mu);
    return inbox.session;
  };
  std::string pageSession, pageTarget;
  auto pageIds = [&] {
    std::lock_guard lock(inbox.mu);
    pageSession = inbox.session;
    pageTarget = inbox.targetId;
    return !pageSession.empty();
  };
  // The page's height in the browser's units that a client of h (96-DPI units) gives.
  auto innerFor = [&](int h) {
    const int ch = std::min(h * scr.dpi / 96, scr.h * 9 / 10);
    return static_cast<int>(ch / (frame ? frame->scale : 1.0) + 0.5);
  };
  struct SizeCheck {
    int left = 0;
    std::chrono::steady_clock::time_point due;
  } sizeCheck;
  // Sets the outer bounds for a client of w × h (96-DPI units) with the frame as known, then
  // reads the frame back and places once more when it was not what was assumed. `restore`
  // takes the window out of its iconified start in the same step.
  auto place = [&](int w, int h, bool restore) {
    if (!pageIds()) return;
    if (!frame) {
      auto win = bridge.call("Browser.getWindowForTarget", Json({{"targetId", pageTarget}}).dump());
      if (!win) return;
      frame = Frame{};
      frame->windowId = parseJson(*win).value("windowId", 0);
    }
    for (int round = 0; round < 3; ++round) {
      scr = popupScreenNow();
      const double k = frame->scale;
      const int cw = w * scr.dpi / 96;
      const int ch = std::min(h * scr.dpi / 96, scr.h * 9 / 10);
      const int ow = static_cast<int>(cw + frame->fw * k),
                oh = static_cast<int>(ch + frame->fh * k);
      const int margin = 12 * scr.dpi / 96;
      int x, y;
      if (o.Corner) {
        x = scr.x + scr.w - ow - margin;
        y = scr.y + scr.h - oh - margin;
      } else {
        x = scr.x + (scr.w - ow) / 2;
        y = scr.y + (scr.h - oh) / 2;
      }
      // The browser counts in its own units.
      auto units = [k](int px) { return static_cast<int>(px / k + 0.5); };
      Json b = {{"windowId", frame->windowId},
                {"bounds",
                 {{"left", units(x)},
                  {"top", units(y)},
                  {"width", units(cw) + frame->fw},
                  {"height", units(ch) + frame->fh}}}};
      if (restore) b["bounds"]["windowState"] = "normal";
      restore = false;
      bridge.call("Browser.setWindowBounds", b.dump());
      const Frame now = readFrame(bridge, pageSession, pageTarget);
      if (!now.ok) break;
      if (now.fw == frame->fw && now.fh == frame->fh && now.scale == frame->scale) {
        // The browser keeps a least size of its own; place by the size it took.
        const int tookW = static_cast<int>(now.ow * k), tookH = static_cast<int>(now.oh * k);
        if (tookW != units(cw) + frame->fw || tookH != units(ch) + frame->fh) {
          int ax = o.Corner ? scr.x + scr.w - tookW - margin : scr.x + (scr.w - tookW) / 2;
          int ay = o.Corner ? scr.y + scr.h - tookH - margin : scr.y + (scr.h - tookH) / 2;
          Json m = {{"windowId", frame->windowId},
                    {"bounds", {{"left", units(ax)}, {"top", units(ay)}}}};
          bridge.call("Browser.setWindowBounds", m.dump());
        }
        break;
      }
      frame = now;
    }
  };
  // The window manager handles an iconify and a de-iconify on its own time, and the browser
  // restores only a window it already knows to be iconified: on a slow machine a restore sent
  // before the iconify took effect is lost, and the window stays hidden for good. So the
  // restore waits for the manager's iconic state, and is sent again until the window is
  // normal. The manager also focuses a window it de-iconifies, so a window that must not
  // take the focus hands it back only after that.
  // The waits of the first showing end at once when the page goes or the window is closed.
  auto ending = [&] {
    std::lock_guard lock(inbox.mu);
    return inbox.pageGone || o.Close.stop_requested();
  };
  auto awaitState = [&](int want, const std::function<void()>& again) {
    const auto start = std::chrono::steady_clock::now();
    auto retry = start + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      if (popupWMState(xwin) == want) return;
      if (ending()) return;
      if (again && std::chrono::steady_clock::now() >= retry) {
        again();
        retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  bool mapped = false;
  auto noteMapped = [&] {
    if (mapped || !xwin) return;
    mapped = true;
    popupLog(title, "X-Fenster {:#x} da", xwin);
  };
  int wantH = firstH;  // the last height asked for
  auto show = [&](int h) {
    if (closing) return;
    if (h > 0) wantH = h;
    const bool first = !shown && !o.Hidden;
    // Nothing to place before the page is there; its own ready, or the timer, comes back.
    if (first && !pageIds()) return;
    if (first && iconified) awaitState(kPopupIconic, {});
    if (h > 0 || first) {
      place(o.W, wantH, first);
      sizeCheck = {kSizeChecks, std::chrono::steady_clock::now() + kSizeCheckEvery};
    }
    if (!first) return;
    shown = true;
    // A busy machine maps a new window late; keeping it above and handing the focus back
    // need the window itself.
    const auto start = std::chrono::steady_clock::now();
    while (!xwin && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      xwin = popupFindWindow(window->pid());
      if (xwin) break;
      if (ending()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (wm && xwin) {
      // A browser that missed the manager's iconify takes a restore for nothing: the map
      // beside it ends the iconic state through the manager.
      awaitState(kPopupNormal, iconified ? std::function<void()>([&] {
                   place(o.W, wantH, true);
                   if (xIconic) popupMap(xwin);
                 })
                                         : std::function<void()>());
      // A size set while the window was still iconic may be lost with the restore: once it
      // is normal, the window is placed once more by the height last asked for.
      if (iconified) place(o.W, wantH, false);
    }
    noteMapped();
    popupLog(title, "{}", xwin ? "angezeigt" : "angezeigt, aber kein X-Fenster gefunden");
    popupKeepAbove(xwin);
    if (o.NoFocus) {
      if (focusBefore) {
        popupActivate(focusBefore);
        guard.on = xwin != 0;
        guard.next = std::chrono::steady_clock::now();
      }
    } else {
      popupActivate(xwin);
      bridge.send("Page.bringToFront", "{}", session());
    }
  };
  auto handle = [&](const std::string& text) {
    popupHandleMessage(
        text, o.Binds,
        [&](int h) {
          if (timerDone) {
            popupLog(title, "Seite bereit (Höhe {}), nach dem Zeigen", h);
          } else {
            popupLog(title, "Seite bereit (Höhe {})", h);
          }
          timerDone = true, show(h);
        },
        [&](const std::string& script) {
          if (closing) return;
          bridge.send("Runtime.evaluate", Json({{"expression", script}}).dump(), session());
        });
  };

  int code = 0;
  while (!window->wait(0, code)) {
    std::deque<std::string> todo;
    bool gone = false;
    {
      std::unique_lock lock(inbox.mu);
      inbox.cv.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return !inbox.messages.empty() || inbox.pageGone; });
      todo.swap(inbox.messages);
      gone = inbox.pageGone;
    }
    // Hidden until shown: a window manager brings a window placed off the screen back onto
    // it, but leaves an iconified one alone. The browser iconifies only a mapped window.
    // A window manager shows a new window at once, where it will be shown; the browser's own
    // iconify below needs the page and a round trip, which a busy machine makes long enough
    // for the user to see the window come and go. So the manager is asked to iconify it as
    // soon as it is mapped, and the browser is told below as well, so that it knows the
    // window iconified when it is asked to restore it.
    if (!shown && wm && !xwin) {
      if (const uint64_t found = popupFindWindow(window->pid())) {
        popupIconify(found);
        xIconic = true;
        xwin = found;
        noteMapped();
      }
    }
    if (!shown && !tried && pageIds()) {
      if (const uint64_t found = xwin ? xwin : popupFindWindow(window->pid())) {
        tried = true;
        auto win =
            bridge.call("Browser.getWindowForTarget", Json({{"targetId", pageTarget}}).dump());
        if (win) {
          Json b = {{"windowId", parseJson(*win).value("windowId", 0)},
                    {"bounds", {{"windowState", "minimized"}}}};
          // Only an iconify the browser took is waited for; without a window manager nobody
          // would ever make the window iconic.
          iconified =
              (bridge.call("Browser.setWindowBounds", b.dump()).has_value() && wm) || xIconic;
          xwin = found;
        }
      }
    }
    for (const std::string& m : todo) handle(m);
    const auto now = std::chrono::steady_clock::now();
    if (!pageAt && pageIds()) pageAt = now;
    if (!timerDone && pageAt && now - *pageAt >= std::chrono::milliseconds(kShowAfterMs)) {
      popupLog(title, "Seite ohne Bereitmeldung, gezeigt {} ms nach dem Verbinden", kShowAfterMs);
      timerDone = true;
      show(0);
    }
    if (shown && !closing && sizeCheck.left > 0 && now >= sizeCheck.due && frame) {
      --sizeCheck.left;
      sizeCheck.due = now + kSizeCheckEvery;
      if (const std::optional<Frame> f = readFrameOnce(bridge, pageSession, pageTarget)) {
        const int inner = f->oh - f->fh, want = innerFor(wantH);
        if (std::abs(inner - want) <= 1) {
          sizeCheck.left = 0;
        } else if (sizeCheck.left > 0) {
          popupLog(title, "Seite {} hoch statt {}, neu gesetzt", inner, want);
          place(o.W, wantH, false);
        } else {
          popupLog(title, "Seite bleibt {} hoch statt {}", inner, want);
        }
      }
    }
    if (guard.on && !closing && now >= guard.next) {
      guard.next = now + std::chrono::milliseconds(100);
      if (popupFocusNow() == xwin) {
        popupActivate(focusBefore);
        guard.settled = 0;
        guard.on = ++guard.returned < 3;
      } else if (popupWMState(xwin) == kPopupNormal) {
        guard.on = ++guard.settled < 5;
      }
    }
    if (!closing && (gone || o.Close.stop_requested())) {
      closing = true;
      closeAsked = now;
      bridge.send("Browser.close");
    }
    if (closing && now - closeAsked > std::chrono::seconds(5)) break;
  }
  bridge.finish();
  window->close();
  const bool sawPage = bridge.sawPage();
  window.reset();
  popupLog(title, "{}", sawPage ? "geschlossen" : "geschlossen, ohne dass die Seite kam");
  return sawPage;
}

}  // namespace

template <>
bool popupArg<bool>(std::string_view raw, size_t pos) {
  const Json v = argJson(raw, pos);
  if (!v.is_boolean()) wrongKind(pos, "Wahrheitswert");
  return v.get<bool>();
}
template <>
int popupArg<int>(std::string_view raw, size_t pos) {
  return wholeArg<int>(raw, pos, "ganze Zahl");
}
template <>
int64_t popupArg<int64_t>(std::string_view raw, size_t pos) {
  return wholeArg<int64_t>(raw, pos, "ganze Zahl");
}
template <>
double popupArg<double>(std::string_view raw, size_t pos) {
  const Json v = argJson(raw, pos);
  if (!v.is_number()) wrongKind(pos, "Zahl");
  return v.get<double>();
}
template <>
std::string popupArg<std::string>(std::string_view raw, size_t pos) {
  const Json v = argJson(raw, pos);
  if (!v.is_string()) wrongKind(pos, "Text");
  return v.get<std::string>();
}

std::string popupResult(bool v) {
  return v ? "true" : "false";
}
std::string popupResult(int64_t v) {
  return std::to_string(v);
}
std::string popupResult(double v) {
  return toJson(Json(v));
}
std::string popupResult(const std::string& v) {
  return toJson(Json(v));
}

popupCallResult callBound(const popupBind& f, const std::vector<std::string>& rawParams) {
  popupCallResult r;
  if (rawParams.size() != f.arity) {
    r.failed = true;
    r.error = "falsche Anzahl Argumente";
    return r;
  }
  try {
    r.result = f.call(rawParams);
  } catch (const std::exception& e) {
    r.failed = true;
    r.error = e.what();
  }
  return r;
}

void popupHandleMessage(std::string_view text, const std::map<std::string, popupBind>& binds,
                        const std::function<void(int height)>& ready,
                        const std::function<void(const std::string& script)>& answer) {
  Json msg;
  try {
    msg = parseJson(text);
  } catch (const std::exception&) {
    return;
  }
  if (!msg.is_object()) return;
  const Json* id = memberValue(msg, "id");
  const std::string* method = memberString(msg, "method");
  const Json* params = memberValue(msg, "params");
  if (!id || !id->is_number_integer() || !method) return;
  if (params && !params->is_array() && !params->is_null()) return;
  std::vector<std::string> raw;
  if (params && params->is_array()) {
    for (const Json& p : *params) raw.push_back(p.dump());
  }
  if (*method == "__ready") {
    int h = 0;
    if (raw.size() == 1) {
      try {
        h = popupArg<int>(raw[0], 1);
      } catch (const std::exception&) {
        h = 0;
      }
    }
    ready(h);
    return;
  }
  popupCallResult r;
  if (auto it = binds.find(*method); it != binds.end()) r = callBound(it->second, raw);
  const std::string n = std::to_string(id->get<int64_t>());
  if (r.failed) {
    answer("window._rpc[" + n + "].reject(" + toJson(Json(r.error)) + ");window._rpc[" + n +
           "]=undefined");
  } else {
    answer("window._rpc[" + n + "].resolve(" + r.result + ");window._rpc[" + n + "]=undefined");
  }
}

std::string popupInstallScript(const std::map<std::string, popupBind>& binds) {
  Json names = Json::array();
  for (const auto& [name, b] : binds) names.push_back(name);
  return "(() => {\n"
         "  const post = globalThis." +
         std::string(kPopupBinding) +
         ";\n"
         "  try { delete globalThis." +
         std::string(kPopupBinding) +
         "; } catch (e) {}\n"
         "  if (typeof post !== 'function') return;\n"
         "  window.__ready = (h) => post(JSON.stringify({ id: 0, method: '__ready', params: [h | "
         "0] }));\n"
         "  for (const name of " +
         toJson(names) +
         ") {\n"
         "    window[name] = (...args) => {\n"
         "      if (!window._rpc) window._rpc = { nextSeq: 1 };\n"
         "      const seq = window._rpc.nextSeq++;\n"
         "      const p = new Promise((resolve, reject) => { window._rpc[seq] = { resolve, reject "
         "}; });\n"
         "      post(JSON.stringify({ id: seq, method: name, params: args }));\n"
         "      return p;\n"
         "    };\n"
         "  }\n"
         "})()";
}

bool systemDark(const ProcessRunner& run) {
  const ProcessResult r = run({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  return r.exitCode == 0 && trimSpace(r.output) == "'prefer-dark'";
}

std::string boxText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    auto [r, n] = decodeRune(utf8);
    utf8.remove_prefix(std::max<size_t>(n, 1));
    if (r < 0x100) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    switch (r) {
      case 0x2010:
      case 0x2011:
      case 0x2012:
      case 0x2013:
      case 0x2014:
      case 0x2212:
        out += '-';
        break;
      case 0x2018:
      case 0x2019:
      case 0x201A:
        out += '\'';
        break;
      case 0x201C:
      case 0x201D:
      case 0x201E:
        out += '"';
        break;
      case 0x2022:
      case 0x25CF:
        out += '\xb7';
        break;
      case 0x2026:
        out += "...";
        break;
      case 0x20AC:
        out += "EUR";
        break;
      case 0x2009:
      case 0x202F:
      case 0x2007:
        out += ' ';
        break;
      default:
        out += '?';
    }
  }
  return out;
}

bool webPopup(popupOpts o) {
  Host host;
  host.profileDir = joinPath(joinPath(dataHome(), "TOLVI Fernwartung"), "WebView2");
  return runPopup(std::move(o), host);
}

bool webAppWindow(popupOpts o, const std::string& profileDir) {
  Host host;
  host.profileDir = profileDir;
  host.perWindowProfile = false;
  host.deviceClass = false;
  host.counted = false;
  return runPopup(std::move(o), host);
}

void setPopupLog(std::function<void(std::string_view line)> log) {
  std::lock_guard lock(gPopupLogMu);
  gPopupLog = std::move(log);
}

bool waitPopupsClosed(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (gPopupOpen.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int popupsOpen() {
  return gPopupOpen.load();
}

}  // namespace pelkar
