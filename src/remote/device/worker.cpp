#include "remote/device/worker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/http/url.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "base/tls_pin.h"
#include "platform/device_actions.h"
#include "platform/popup.h"
#include "platform/x11_clipboard.h"
#include "remote/common/frame.h"
#include "remote/common/monitors.h"
#include "remote/common/session_link.h"
#include "remote/device/actions.h"
#include "remote/device/chat_pick.h"
#include "remote/device/files.h"
#include "remote/device/frame_loop.h"
#include "remote/device/windows.h"
#include "remote/rfb/sim_screen.h"

namespace pelkar {

std::atomic<bool> rcWorkerProcess{false};

namespace {

using namespace std::chrono;
using clock = steady_clock;

constexpr auto kFirstDial = seconds(20);
constexpr auto kRedial = seconds(8);
constexpr auto kRedialEvery = seconds(2);
constexpr auto kResumeWithin = seconds(60);
constexpr auto kReadLimit = seconds(60);
constexpr auto kPingEvery = seconds(15);
constexpr auto kClipEvery = milliseconds(1500);
constexpr auto kMonitorsFor = seconds(2);
constexpr auto kRefusedLinger = milliseconds(300);
constexpr auto kWindowsClose = seconds(6);
constexpr auto kExitAfterEnd = seconds(20);
constexpr size_t kMaxEvents = 256;
constexpr size_t kMaxClip = 65'536;
constexpr size_t kQualityQueue = 4;
// As many simulated monitors of 1,280 pixels as a picture may be wide.
constexpr int64_t kMaxDemoMonitors = 12;

// The current connection of the session link. `mu` guards the pointer and its first frame
// only: every write goes through the connection's own write lock, so tasks never hold `mu`
// during I/O. A new connection takes no picture frame before a key frame: a frame encoded
// against the pictures of the old one, still on its way when the link changed, could not be
// decoded on the new one. Its refusal counts as a failed write, which asks for a key frame.
class wsRef : public frameLink {
 public:
  std::shared_ptr<wsConn> get() {
    std::lock_guard lock(mu_);
    return ws_;
  }
  void set(std::shared_ptr<wsConn> c) {
    std::shared_ptr<wsConn> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(ws_, std::move(c));
      keyFirst_ = true;
    }
    if (old && old != get()) old->Close();
  }
  bool text(std::string_view msg) override { return write(get(), kWsText, msg); }
  // From the frame loop only.
  bool binary(std::string_view frame) override {
    std::shared_ptr<wsConn> c;
    {
      std::lock_guard lock(mu_);
      if (keyFirst_ && (frame.empty() || uint8_t(frame[0]) != kKeyFrame)) return false;
      c = ws_;
    }
    if (!write(c, kWsBinary, frame)) return false;
    std::lock_guard lock(mu_);
    if (c == ws_) keyFirst_ = false;
    return true;
  }

 private:
  static bool write(const std::shared_ptr<wsConn>& c, uint8_t op, std::string_view data) {
    if (!c || data.empty()) return false;
    try {
      c->writeFrame(op, data);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::mutex mu_;
  std::shared_ptr<wsConn> ws_;
  bool keyFirst_ = true;
};

struct qualityReq {
  std::string mode;
  int fps = 0;
};

std::string loginName() {
  if (const char* u = std::getenv("USERNAME"); u && *u) return u;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "";
}

bool envIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v && want == v;
}

rfbPeer peerOf(const rcRequest& r) {
  rfbPeer p;
  p.Tech = r.Tech;
  p.Org = r.Org;
  p.Ticket = r.Ticket;
  p.Reason = r.Reason;
  p.ViewOnly = r.ViewOnly;
  p.Record = r.Record;
  p.KeepDays = r.KeepDays;
  p.Clip = r.Clip;
  p.Files = r.Files;
  // The windows name the limit of files to this device, which the link caps.
  p.MaxFileMB = deviceFileMB(r);
  p.Resume = r.Resume;
  p.LoggedOn = r.LoggedOn;
  p.ForUser = r.ForUser;
  return p;
}

std::string localClock(system_clock::time_point t) {
  const time_t sec = system_clock::to_time_t(t);
  tzset();
  tm local{};
  localtime_r(&sec, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// One session run: the state every task shares.
class sessionRun {
 public:
  sessionRun(const rcRequest& req, const deviceLog& log, std::unique_ptr<screenSource> screen)
      : req_(req),
        log_(log),
        screen_(std::move(screen)),
        mons_(dynamic_cast<monitorSource*>(screen_.get())),
        peer_(peerOf(req)),
        url_(wsURL(req.Server, "/ws/session") + "?sid=" + queryEscape(req.Sid) +
             "&tok=" + queryEscape(req.Tok)),
        tls_(pinTLS(req.Pin)),
        userCtl_(!req.ViewOnly),
        userClip_(req.Clip && !req.ViewOnly),
        userFiles_(req.Files && !req.ViewOnly),
        files_{req_,
               userFiles_,
               consented_,
               pickBusy_,
               [this](const std::string& m) { return ref_.text(m); },
               ended_.get_token(),
               log_} {}

  void run();

 private:
  void logf(std::string_view line) {
    if (log_) log_(line);
  }
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    logf(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  void finish() { ended_.request_stop(); }
  bool isEnded() const { return ended_.stop_requested(); }
  std::stop_token endedToken() const { return ended_.get_token(); }
  bool testWithoutWindows() const { return !req_.Auto.empty() && !envIs("TOLVI_RC_TEST_UI", "1"); }

  // A dial error may quote the address, whose query holds the worker token: the log never
  // shows it.
  std::string withoutToken(std::string text) const {
    if (req_.Tok.empty()) return text;
    text = replaceAll(text, queryEscape(req_.Tok), "…");
    return replaceAll(text, req_.Tok, "…");
  }

  std::shared_ptr<wsConn> dial(milliseconds timeout) {
    return std::shared_ptr<wsConn>(wsDial(url_, {}, tls_, timeout));
  }

  void keepAlive(std::stop_token own);
  void clipWatch(std::stop_token own);
  void reader();
  bool reconnect();
  void onMessage(const gatewayMessage& m);
  void onChat(const gatewayMessage& m);
  void setPerm(const std::string& name, bool on);
  std::vector<rcRect> monRects();
  std::string monitorsMessage();
  void sendMonitors();
  void frameLoop();
  void releaseKeys() {
    if (auto* r = dynamic_cast<inputReleaser*>(screen_.get())) r->ReleaseAll();
  }
  std::string chatPoll(int from);
  void chatAdd(std::string from, std::string text, bool me);

  const rcRequest& req_;
  const deviceLog& log_;
  std::unique_ptr<screenSource> screen_;
  monitorSource* mons_;
  const rfbPeer peer_;
  const std::string url_;
  const ClientTLS tls_;

  wsRef ref_;
  std::stop_source ended_;
  std::atomic<bool> needKey_{true};
  std::atomic<bool> consented_{false};
  std::atomic<bool> userCtl_, userClip_, userFiles_;
  std::atomic<int32_t> curMon_{0};

  std::mutex monMu_;
  std::vector<rcRect> monCache_;
  clock::time_point monAt_{};
  rcRect fullRect_;

  // The quality requests and the frame loop's wake-up share one lock.
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  std::deque<qualityReq> qualCh_;

  std::mutex clipMu_;
  std::string lastClip_;

  std::mutex chatMu_;
  std::vector<Json> chatLines_;
  std::atomic<bool> chatOpen_{false};
  std::atomic<bool> pickBusy_{false};

  fileSession files_;
  std::jthread chatTask_, pickTask_;
};

void sessionRun::keepAlive(std::stop_token own) {
  const CancelCtx wait(endedToken());
  while (!own.stop_requested() && wait.sleepFor(kPingEvery)) ref_.text(linkPing());
}

void sessionRun::clipWatch(std::stop_token own) {
  const CancelCtx wait(endedToken());
  while (!own.stop_requested() && wait.sleepFor(kClipEvery)) {
    if (!consented_.load() || !userClip_.load()) continue;
    std::string text;
    try {
      text = clipboardGet();
    } catch (const std::exception&) {
      continue;
    }
    if (text.empty() || text.size() > kMaxClip) continue;
    {
      std::lock_guard lock(clipMu_);
      if (text == lastClip_) continue;
      lastClip_ = text;
    }
    ref_.text(linkClip(text));
  }
}

std::vector<rcRect> sessionRun::monRects() {
  std::lock_guard lock(monMu_);
  if (!mons_) return {};
  const auto now = clock::now();
  if (monAt_ == clock::time_point{} || now - monAt_ > kMonitorsFor) {
    monCache_ = mons_->Monitors();
    monAt_ = now;
  }
  return monCache_;
}

std::string sessionRun::monitorsMessage() {
  std::vector<linkMonitor> list;
  int64_t n = 0;
  for (const rcRect& r : monRects()) list.push_back({++n, r.X1 - r.X0, r.Y1 - r.Y0});
  return linkMonitors(list, curMon_.load());
}

void sessionRun::sendMonitors() {
  ref_.text(monitorsMessage());
}

void sessionRun::setPerm(const std::string& name, bool on) {
  std::atomic<bool>* flag = nullptr;
  if (name == "clip" && req_.Clip && !req_.ViewOnly) flag = &userClip_;
  if (name == "files" && req_.Files && !req_.ViewOnly) flag = &userFiles_;
  if (name == "control" && !req_.ViewOnly) flag = &userCtl_;
  if (!flag) return;
  flag->store(on);
  logf("Sitzung {}: Benutzer hat {} {}", req_.Sid, name, on ? "erlaubt" : "gesperrt");
  ref_.text(linkPerms(userCtl_.load(), userClip_.load(), userFiles_.load(), loginName()));
}

void sessionRun::chatAdd(std::string from, std::string text, bool me) {
  std::lock_guard lock(chatMu_);
  chatLines_.push_back(Json{{"from", std::move(from)}, {"text", std::move(text)}, {"me", me}});
}

std::string sessionRun::chatPoll(int from) {
  std::lock_guard lock(chatMu_);
  if (from < 0 || size_t(from) > chatLines_.size()) from = 0;
  Json list = Json::array();
  for (size_t i = size_t(from); i < chatLines_.size(); ++i) list.push_back(chatLines_[i]);
  return toJson(list);
}

void sessionRun::onChat(const gatewayMessage& m) {
  chatAdd(m.From, m.Text, false);
  if (testWithoutWindows()) {
    const std::string answer = "Antwort: " + m.Text;
    chatAdd("Benutzer", answer, true);
    ref_.text(linkChat(answer));
    return;
  }
  bool closed = false;
  if (!chatOpen_.compare_exchange_strong(closed, true)) return;
  chatTask_ = std::jthread([this] {
    hostChatWindow(
        req_.Tech, [this](int from) { return chatPoll(from); },
        [this](const std::string& raw) {
          const std::string text(trimSpace(raw));
          if (text.empty()) return;
          chatAdd("Sie", text, true);
          ref_.text(linkChat(text));
        },
        endedToken());
    chatOpen_.store(false);
  });
}

void sessionRun::onMessage(const gatewayMessage& m) {
  const bool control = !req_.ViewOnly && userCtl_.load() && consented_.load();
  if (m.T == "end") {
    finish();
  } else if (m.T == "key") {
    needKey_.store(true);
  } else if (m.T == "input") {
    if (!control || m.Events.size() > kMaxEvents) return;
    std::vector<rcEvent> events = m.Events;
    const int32_t cur = curMon_.load();
    if (cur > 0) {
      const std::vector<rcRect> list = monRects();
      if (list.size() >= size_t(cur)) {
        rcRect full;
        {
          std::lock_guard lock(monMu_);
          full = fullRect_;
        }
        events = mapEvents(events, list[size_t(cur - 1)], full);
      }
    }
    try {
      screen_->Inject(events);
    } catch (const std::exception& e) {
      logf("Sitzung {}: Eingabe nicht möglich: {}", req_.Sid, e.what());
    }
  } else if (m.T == "clip") {
    if (!req_.Clip || req_.ViewOnly || !userClip_.load() || !consented_.load() ||
        m.Text.size() > kMaxClip) {
      return;
    }
    {
      std::lock_guard lock(clipMu_);
      lastClip_ = m.Text;
    }
    try {
      clipboardSet(m.Text);
    } catch (const std::exception&) {
      // The technician's text is lost; the session goes on.
    }
  } else if (m.T == "chat") {
    onChat(m);
  } else if (m.T == "file") {
    workerFileFromTech(m, files_);
  } else if (m.T == "fileget") {
    startFileGet(m, files_, pickTask_);
  } else if (m.T == "monitor") {
    if (m.N < 0 || size_t(m.N) > monRects().size()) return;
    curMon_.store(int32_t(m.N));
    needKey_.store(true);
    sendMonitors();
  } else if (m.T == "quality") {
    {
      std::lock_guard lock(loopMu_);
      if (qualCh_.size() >= kQualityQueue) return;
      qualCh_.push_back({m.Mode, int(std::clamp<int64_t>(m.FPS, INT32_MIN, INT32_MAX))});
    }
    loopCv_.notify_all();
  } else if (m.T == "lock") {
    if (!control) return;
    try {
      lockScreen();
    } catch (const std::exception& e) {
      ref_.text(linkInfo(std::string("Sperren nicht möglich: ") + e.what()));
      return;
    }
    logf("Sitzung {}: Bildschirm gesperrt (Techniker)", req_.Sid);
    ref_.text(linkInfo("Bildschirm des Geräts gesperrt."));
  } else if (m.T == "perm") {
    if (!req_.Auto.empty() && envIs("TOLVI_RC_TEST", "1")) setPerm(m.Perm, m.On);
  }
}

bool sessionRun::reconnect() {
  if (!consented_.load()) return false;
  // Keys held down when the link broke would stay down until the technician is back.
  releaseKeys();
  const auto deadline = clock::now() + kResumeWithin;
  logf("Sitzung {}: Verbindung unterbrochen – Wiederverbinden bis {}", req_.Sid,
       localClock(system_clock::now() + kResumeWithin));
  const CancelCtx wait(endedToken());
  while (clock::now() < deadline) {
    if (isEnded()) return false;
    try {
      std::shared_ptr<wsConn> c = dial(kRedial);
      // The new link hears first that the session goes on and its monitors, then a key frame;
      // the frame loop writes to it only once it is set.
      needKey_.store(true);
      c->writeFrame(kWsText, linkResume());
      c->writeFrame(kWsText, monitorsMessage());
      ref_.set(c);
      logf("Sitzung {}: wieder verbunden", req_.Sid);
      return true;
    } catch (const std::exception& e) {
      if (sessionGone(e.what())) {
        logf("Sitzung {}: vom Gateway beendet", req_.Sid);
        return false;
      }
    }
    if (!wait.sleepFor(kRedialEvery)) return false;
  }
  return false;
}

void sessionRun::reader() {
  for (;;) {
    const std::shared_ptr<wsConn> c = ref_.get();
    wsMessage msg;
    bool failed = !c;
    if (c) {
      try {
        c->SetReadDeadline(system_clock::now() + kReadLimit);
        msg = c->Read();
        failed = msg.op == kWsClose;
      } catch (const std::exception&) {
        failed = true;
      }
    }
    if (failed) {
      if (isEnded() || !reconnect()) break;
      continue;
    }
    const std::optional<gatewayMessage> m = decodeGatewayMessage(msg.op == kWsBinary, msg.data);
    if (!m) continue;
    onMessage(*m);
    if (m->T == "end") break;
  }
  finish();
}

void sessionRun::frameLoop() {
  frameTicker ticker;
  const std::stop_token reboot = demoRebootSignal();
  const std::stop_token ended = endedToken();
  // Either signal wakes the loop's wait.
  std::stop_callback wakeOnReboot(reboot, [this] { loopCv_.notify_all(); });
  const frameTicker::preparer prepare = [this](rgbaPicture&& pic) {
    {
      std::lock_guard lock(monMu_);
      fullRect_ = rcRect{0, 0, pic.W, pic.H};
    }
    const int32_t cur = curMon_.load();
    if (cur > 0) {
      const std::vector<rcRect> list = monRects();
      if (list.size() >= size_t(cur)) return cropImage(pic, list[size_t(cur - 1)]);
    }
    return std::move(pic);
  };
  auto due = clock::now();
  for (;;) {
    std::optional<qualityReq> q;
    {
      std::unique_lock lock(loopMu_);
      loopCv_.wait_until(lock, ended, due,
                         [&] { return !qualCh_.empty() || reboot.stop_requested(); });
      if (!qualCh_.empty()) {
        q = qualCh_.front();
        qualCh_.pop_front();
      }
    }
    if (ended.stop_requested()) {
      logf("Sitzung {} beendet", req_.Sid);
      return;
    }
    if (reboot.stop_requested()) {
      logf("Sitzung {}: Neustart (simuliert)", req_.Sid);
      finish();
      // As a computer going down: the link just ends, nothing is said.
      if (const auto c = ref_.get()) c->Close();
      return;
    }
    if (q) {
      ticker.setProfile(q->mode, q->fps);
      needKey_.store(true);
      logf("Sitzung {}: Bildqualität {} (Bildrate höchstens {}/s, 0 = automatisch)", req_.Sid,
           ticker.encoder().mode, q->fps);
      continue;
    }
    if (clock::now() < due) continue;
    const auto now = clock::now();
    due = now + ticker.tick(*screen_, ref_, needKey_, prepare, now);
  }
}

void sessionRun::run() {
  struct screenCloser {
    sessionRun& s;
    ~screenCloser() {
      s.releaseKeys();
      s.screen_->Close();
    }
  } closeScreen{*this};

  try {
    ref_.set(dial(kFirstDial));
  } catch (const std::exception& e) {
    logf("Sitzung {}: {}", req_.Sid, withoutToken(e.what()));
    return;
  }

  // The process guard: a clean-up that hangs must not keep the worker process alive.
  std::jthread watchdog;
  if (rcWorkerProcess.load()) {
    watchdog = std::jthread([this](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::stop_callback onEnd(endedToken(), [&] { cv.notify_all(); });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, own, [&] { return isEnded(); });
      }
      if (own.stop_requested()) return;
      if (!CancelCtx(own).sleepFor(kExitAfterEnd)) return;
      logf("Sitzung {}: Sitzungsteil nach dem Ende nicht beendet – Prozess wird beendet", req_.Sid);
      ::_exit(0);
    });
  }

  std::jthread keepAlive([this](std::stop_token own) { this->keepAlive(own); });
  try {
    std::lock_guard lock(clipMu_);
    lastClip_ = req_.Clip ? clipboardGet() : "";
  } catch (const std::exception&) {
    lastClip_.clear();
  }
  std::jthread clip;
  if (req_.Clip) clip = std::jthread([this](std::stop_token own) { clipWatch(own); });
  std::jthread reader([this] { this->reader(); });

  std::function<void()> hideNotice;
  const auto session = [&] {
    bool accepted = false;
    std::string by;
    if (req_.Unattended) {
      accepted = true;
      by = "unbeaufsichtigt";
    } else if (!req_.Auto.empty()) {
      accepted = req_.Auto == "accept";
      by = "Testmodus (automatisch)";
    } else {
      by = loginName();
      accepted = hostConsent(peer_, endedToken());
    }
    ref_.text(linkConsent(accepted, by, req_.LoggedOn));
    if (!accepted) {
      logf("Sitzung {} abgelehnt", req_.Sid);
      CancelCtx().sleepFor(kRefusedLinger);
      return;
    }
    consented_.store(true);
    logf("Sitzung {} angenommen ({})", req_.Sid, by);
    sendMonitors();
    ref_.text(linkPerms(userCtl_.load(), userClip_.load(), userFiles_.load(), ""));
    if (!testWithoutWindows()) {
      hideNotice = hostSessionNotice(
          peer_,
          [this] {
            ref_.text(linkEnd());
            finish();
          },
          [this](const std::string& name, bool on) { setPerm(name, on); },
          [this] { return userCtl_.load(); }, [this] { return userClip_.load(); },
          [this] { return userFiles_.load(); });
    }
    frameLoop();
  };
  try {
    session();
  } catch (const std::exception& e) {
    // The clean-up below must still run: the reader and the tasks wait for the end.
    logf("Sitzung {}: {}", req_.Sid, e.what());
  }

  // The clean-up, in its order: the notice, the end, the device windows, the link, the
  // screen (closeScreen).
  if (hideNotice) hideNotice();
  finish();
  if (!waitPopupsClosed(kWindowsClose)) {
    logf("Sitzung {}: Fenster am Gerät schließen sich nicht rechtzeitig", req_.Sid);
  }
  if (const auto c = ref_.get()) c->Close();
  reader.join();
  keepAlive.request_stop();
  if (clip.joinable()) clip.request_stop();
  chatTask_ = {};
  pickTask_ = {};
}

}  // namespace

bool sessionGone(std::string_view dialError) {
  for (std::string_view code : {"abgelehnt: 403", "abgelehnt: 404", "abgelehnt: 429"}) {
    if (dialError.find(code) != std::string_view::npos) return true;
  }
  return false;
}

void runSessionWorker(const rcRequest& req, const deviceLog& log) {
  // The session's windows tell their steps in the session's log.
  setPopupLog(log);
  std::unique_ptr<screenSource> screen;
  if (req.Demo) {
    const int n = int(std::max<int64_t>(1, std::min<int64_t>(req.DemoMon, kMaxDemoMonitors)));
    screen = std::make_unique<simScreen>(n * 1280, 800, 640, 400, n);
  } else {
    screen = newScreen(log ? std::function<void(std::string_view)>(log)
                           : std::function<void(std::string_view)>());
  }
  sessionRun run(req, log, std::move(screen));
  run.run();
}

}  // namespace pelkar
