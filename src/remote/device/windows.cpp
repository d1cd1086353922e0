#include "remote/device/windows.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/popup.h"
#include "platform/popup_x11.h"
#include "platform/process.h"

namespace pelkar {
namespace {

// At most one of consent and notice is open in a process; a consent asked while a notice is
// open waits for it.
std::mutex hostUIMu;

constexpr const char* kTitle = "TOLVI Fernwartung";

// The one-shot answer of a consent question: the first answer wins and closes the window.
struct OneShot {
  std::mutex mu;
  std::optional<bool> value;
  std::stop_source closed;
  void answer(bool ok) {
    std::lock_guard lock(mu);
    if (value) return;
    value = ok;
    closed.request_stop();
  }
  bool get() {
    std::lock_guard lock(mu);
    return value.value_or(false);
  }
};

// An xmessage box named as the device windows are, so that injected input never reaches it.
// It draws the bytes it is given in a core font: Latin-1 text in a Latin-1 font.
std::vector<std::string> boxArgs(const std::string& text, const std::string& buttons,
                                 int timeoutSec, const std::string& title = kTitle) {
  std::vector<std::string> a = {
      "xmessage",     "-name",         std::string(popupClassName),  "-title",
      boxText(title), "-fn",           std::string(popupLatin1Font), "-center",
      "-buttons",     boxText(buttons)};
  if (timeoutSec > 0) {
    a.push_back("-timeout");
    a.push_back(std::to_string(timeoutSec));
  }
  a.push_back(boxText(text));
  return a;
}

std::string dataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return joinPath(h, ".local/share");
  return "";
}

}  // namespace

bool askBox(const std::string& text, int timeoutSec) {
  if (!popupDisplayOK()) return false;
  const ProcessResult r = runProcess(boxArgs(text, "Ja:6,Nein:7", timeoutSec));
  return r.exitCode == 6;
}

bool messageBox(const std::string& caption, const std::string& text) {
  if (!popupDisplayOK()) return false;
  return runProcess(boxArgs(text, "OK:0", 0, caption)).exitCode != -1;
}

bool hostConsent(const rfbPeer& p, std::stop_token cancel) {
  std::lock_guard ui(hostUIMu);
  popupBell();
  auto shot = std::make_shared<OneShot>();
  std::jthread watcher([shot, cancel](std::stop_token self) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(62);
    while (!self.stop_requested() && !shot->closed.stop_requested()) {
      if (cancel.stop_requested() || std::chrono::steady_clock::now() >= until) {
        shot->answer(false);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  popupOpts o;
  o.Title = kTitle;
  o.HTML = consentPageHTML(p);
  o.W = 480;
  o.H = 440;
  o.Binds["answer"] = bindFn([shot](bool ok) { shot->answer(ok); });
  o.Close = shot->closed.get_token();
  if (webPopup(std::move(o))) {
    // A window closed from its title bar counts as a refusal.
    shot->answer(false);
    return shot->get();
  }
  watcher.request_stop();
  const std::string who = p.Tech.empty() ? "Ihr IT-Support" : p.Tech;
  const std::string org = p.Org.empty() ? "Ihr IT-Dienstleister" : p.Org;
  return askBox(who + " (" + org +
                    ") möchte sich per Fernwartung mit Ihrem Bildschirm verbinden.\n\nFernwartung "
                    "jetzt annehmen?",
                60);
}

std::function<void()> hostSessionNotice(const rfbPeer& p, std::function<void()> stop,
                                        std::function<void(const std::string&, bool)> setPerm,
                                        std::function<bool()> ctl, std::function<bool()> clip,
                                        std::function<bool()> files) {
  struct Notice {
    std::stop_source close;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<pid_t> box{-1};
  };
  auto n = std::make_shared<Notice>();
  const bool canToggle = setPerm && ctl;
  auto [html, height] =
      noticePageHTML(canToggle, ctl && ctl(), clip && clip(), files && files(), p);
  const std::string line =
      (p.Tech.empty() ? std::string("Ihr IT-Support") : p.Tech) +
      (p.ViewOnly ? " sieht Ihren Bildschirm." : " sieht und steuert Ihren Bildschirm.") +
      "\n\nOK beendet die Fernwartung.";
  std::thread([n, html = std::move(html), height = height, line, stop, setPerm] {
    auto finished = [&n] {
      std::lock_guard lock(n->mu);
      n->done = true;
      n->cv.notify_all();
    };
    std::lock_guard ui(hostUIMu);
    if (n->close.stop_requested()) return finished();
    popupOpts o;
    o.Title = kTitle;
    o.HTML = html;
    o.W = 360;
    o.H = height;
    o.Corner = true;
    o.NoFocus = true;
    o.Close = n->close.get_token();
    o.Binds["endSession"] = bindFn([n, stop] {
      if (stop) stop();
      n->close.request_stop();
    });
    o.Binds["setPerm"] = bindFn([setPerm](std::string name, bool on) {
      if (setPerm) setPerm(name, on);
    });
    if (webPopup(std::move(o))) {
      if (!n->close.stop_requested() && stop) stop();
      return finished();
    }
    // No web window: a box keeps the session from ending the moment it was accepted.
    bool boxShown = false;
    if (popupDisplayOK()) {
      try {
        std::vector<std::string> args = boxArgs(line, "OK:0", 0);
        args[0] = findOnPath(args[0]);
        if (args[0].empty()) throw Error("xmessage fehlt");
        PipedChild c = startPiped(args);
        ::close(c.toChild);
        ::close(c.fromChild);
        n->box = c.pid;
        boxShown = true;
        std::stop_callback onHide(n->close.get_token(), [&n] {
          if (pid_t pid = n->box.load(); pid > 0) kill(pid, SIGTERM);
        });
        int code = 0;
        waitChild(c.pid, -1, code);
        n->box = -1;
      } catch (const std::exception&) {
        boxShown = false;
      }
    }
    if ((!boxShown || !n->close.stop_requested()) && stop) stop();
    finished();
  }).detach();
  return [n] {
    n->close.request_stop();
    std::unique_lock lock(n->mu);
    n->cv.wait_for(lock, std::chrono::seconds(5), [&] { return n->done; });
  };
}

void helperState::set(const std::function<void(Facts&)>& change) {
  std::lock_guard lock(mu_);
  change(facts_);
}

helperState::Facts helperState::snapshot() const {
  std::lock_guard lock(mu_);
  return facts_;
}

std::string helperState::snapshotJSON() const {
  const Facts f = snapshot();
  Json j = {{"server", f.server},   {"state", f.state},       {"code", f.code},
            {"tech", f.tech},       {"techOrg", f.techOrg},   {"message", f.message},
            {"viewing", f.viewing}, {"purpose", f.purpose},   {"viewOnly", f.viewOnly},
            {"record", f.record},   {"keepDays", f.keepDays}, {"maxMin", f.maxMin}};
  return toJson(j);
}

bool helperState::offerConsent(bool ok) {
  std::lock_guard lock(mu_);
  if (consent_) return false;
  consent_ = ok;
  cv_.notify_all();
  return true;
}

std::optional<bool> helperState::takeConsent(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + d;
  // The quit is a stop source, not under our lock: look at it every 50 ms.
  while (!consent_ && !quit_.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                           until - now, std::chrono::milliseconds(50)));
  }
  if (!consent_) return std::nullopt;
  std::optional<bool> v = consent_;
  consent_.reset();
  return v;
}

void helperState::Quit() {
  quit_.request_stop();
  cv_.notify_all();
}

bool helperState::quitting() const {
  return quit_.stop_requested();
}

bool askConsent(helperState& st, const std::string&, const std::string&,
                std::chrono::milliseconds wait) {
  if (st.quitting()) return false;
  return st.takeConsent(wait).value_or(false);
}

void helperUI(helperState& st) {
  popupOpts o;
  o.Title = "Pelkar – Fernwartung";
  o.HTML = helperPageHTML();
  o.W = 460;
  o.H = 340;
  std::stop_source closeWin;
  o.Binds["helperState"] = bindFn([&st] { return st.snapshotJSON(); });
  o.Binds["helperConsent"] = bindFn([&st](bool ok) { st.offerConsent(ok); });
  o.Binds["helperQuit"] = bindFn([&closeWin] { closeWin.request_stop(); });
  o.Close = closeWin.get_token();
  std::stop_callback onQuit(st.quitToken(), [&closeWin] { closeWin.request_stop(); });
  const std::string profile = joinPath(joinPath(dataHome(), "pelkar"), "HelperWV2");
  if (webAppWindow(std::move(o), profile)) return;
  while (!st.quitting()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace pelkar
