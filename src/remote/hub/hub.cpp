#include "remote/hub/hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "auth/seclog.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/ids.h"

namespace pelkar {
namespace {

constexpr auto kHelperSilent = std::chrono::seconds(45);
// The agent reports every 60 s and hands out a request younger than 90 s: a one-click
// session gets that long before its helper can first be heard.
constexpr auto kAgentFirstContact = std::chrono::seconds(90);
constexpr auto kEndedKept = std::chrono::minutes(10);
constexpr auto kViewing = std::chrono::seconds(5);

std::string cutTrimmed(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

std::string textMember(const Json& body, std::string_view key) {
  const std::string* v = memberString(body, key);
  return v ? *v : std::string();
}

// A screen dimension header as a decimal integer; nothing for a missing or unreadable one.
bool readDim(const Request& r, std::string_view name, int64_t& out) {
  const std::string v = r.header(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return false;
  out = n;
  return true;
}

// What a poll answers of its session, taken under the hub's lock and written after it.
struct PollAnswer {
  std::string state, tech, techOrg, reason, purpose;
  bool viewing = false, viewOnly = false, record = false;
  int64_t retention = 0, maxMin = 0;
};

PollAnswer pollAnswer(const rcSession& s, const Time& now) {
  return PollAnswer{s.State,         s.Tech,
                    s.TechOrg,       s.EndReason,
                    s.Reason,        !s.lastView.isZero() && since(s.lastView, now) < kViewing,
                    s.ViewOnly,      s.Record,
                    s.RetentionDays, s.MaxDur.count()};
}

void writePoll(ResponseWriter& w, const PollAnswer& a, const std::vector<rcEvent>& events) {
  Json events_ = nullptr;
  if (!events.empty()) {
    events_ = Json::array();
    for (const rcEvent& e : events) events_.push_back(rcEventJson(e));
  }
  writeJSON(w, Json{{"state", a.state},
                    {"tech", a.tech},
                    {"techOrg", a.techOrg},
                    {"events", std::move(events_)},
                    {"viewing", a.viewing},
                    {"reason", a.reason},
                    {"purpose", a.purpose},
                    {"viewOnly", a.viewOnly},
                    {"record", a.record},
                    {"retention", a.retention},
                    {"maxMin", a.maxMin}});
}

}  // namespace

rcHub::rcHub(App& app)
    : app_(app), worker_([this](std::stop_token stop) { taskLoop(std::move(stop)); }) {}

rcHub::~rcHub() {
  worker_.request_stop();
  taskCv_.notify_all();
}

void rcHub::post(std::function<void()> fn) {
  {
    std::lock_guard lock(taskMu_);
    tasks_.push_back(std::move(fn));
  }
  taskCv_.notify_one();
}

void rcHub::taskLoop(std::stop_token stop) {
  std::unique_lock lock(taskMu_);
  for (;;) {
    taskCv_.wait(lock, stop, [this] { return !tasks_.empty(); });
    if (tasks_.empty()) return;  // asked to stop and nothing left
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception&) {
      // A recording that fails loses its picture; the session goes on.
    }
    lock.lock();
  }
}

void rcHub::end(rcSession& s, std::string reason) {
  if (s.State == "ended") return;
  s.State = "ended";
  s.EndReason = std::move(reason);
  std::vector<rcSession::Viewer> viewers;
  {
    std::lock_guard lock(s.pictureMu);
    s.pictureEnded = true;
    viewers.swap(s.viewers);
  }
  s.cond.notify_all();
  s.pictureCond.notify_all();
  for (rcSession::Viewer& v : viewers) v.stream->end();
  trail->rcAudit(app_, s);
}

rcSession& rcHub::add(std::shared_ptr<rcSession> s) {
  const Time now = clock();
  s->Created = now;
  s->LastHelper = now;
  rcSession& ref = *s;
  sessions[s->ID] = std::move(s);
  return ref;
}

void rcHub::cleanup() {
  const Time now = clock();
  for (auto it = sessions.begin(); it != sessions.end();) {
    rcSession& s = *it->second;
    if (s.State == "ended") {
      if (since(s.LastHelper, now) > kEndedKept) {
        it = sessions.erase(it);
        continue;
      }
    } else if (s.viaAgent && !s.heard ? since(s.Created, now) > kAgentFirstContact
                                      : since(s.LastHelper, now) > kHelperSilent) {
      end(s, "Verbindung zum Hilfe-Programm verloren");
    }
    ++it;
  }
}

std::shared_ptr<const std::string> rcPublish(rcSession& s,
                                             std::shared_ptr<const std::string> picture) {
  std::lock_guard lock(s.pictureMu);
  ++s.frameSeq;
  return std::exchange(s.frame, std::move(picture));
}

void rcSendPicture(rcSession& s) {
  {
    std::lock_guard lock(s.pictureMu);
    if (!s.viewers.empty()) {
      const std::shared_ptr<const std::string> frame = s.frame;
      const std::string head = rcPartHead(frame ? frame->size() : 0);
      // Under the session's lock, so that the parts of two polls reach each viewer in the
      // order of their pictures; a push does not wait for the viewer.
      std::erase_if(s.viewers, [&](rcSession::Viewer& v) {
        if (v.seq == s.frameSeq) return !v.stream->open();
        v.seq = s.frameSeq;
        return !v.stream->push(head, frame, "\r\n");
      });
    }
  }
  s.pictureCond.notify_all();
}

bool rcWatched(rcSession& s) {
  std::lock_guard lock(s.pictureMu);
  return std::ranges::any_of(s.viewers,
                             [](const rcSession::Viewer& v) { return v.stream->open(); });
}

std::string rcPartHead(size_t size) {
  return fmt::format("--pelkarframe\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n",
                     size);
}

rcHub& rcHubOf(App& app) {
  rcHub* hub = app.attached().find<rcHub>();
  if (!hub) throw Error("Fernwartung: kein Sitzungsregister");
  return *hub;
}

std::string rcCode() {
  return fmt::format("{:06d}", randomBelow(900000) + 100000);
}

namespace {

rcFound findSession(App& app, const Request& r, const std::function<bool(const rcSession&)>& mine) {
  rcHub& hub = rcHubOf(app);
  rcFound f{std::unique_lock(hub.mu), nullptr};
  auto it = hub.sessions.find(r.pathValue("sid"));
  if (it != hub.sessions.end() && mine(*it->second)) {
    f.s = it->second;
  } else {
    f.lock.unlock();
  }
  return f;
}

}  // namespace

rcFound rcHelperSession(App& app, const Request& r) {
  const std::string token = r.header("X-RC-Token");
  return findSession(app, r, [&token](const rcSession& s) {
    return !token.empty() && constantTimeEqual(token, s.Token);
  });
}

rcFound rcTechSession(App& app, const Request& r, const Perm& p) {
  return findSession(
      app, r, [&p](const rcSession& s) { return !s.TechID.empty() && s.TechID == p.UserID; });
}

void hRcHello(App& app, ResponseWriter& w, Request& r) {
  if (!accessGuards(app).limiter.allow(kLimitRcSession, clientIP(r))) {
    throw ApiError(429, std::string(kLimitRcSession.answer));
  }
  r.setBodyLimit(kRcHelloBody);
  Json body;
  try {
    body = decodeJsonValue(r.body());
  } catch (const Error&) {
    // A hello that does not decode still opens a session, with empty names.
  }
  auto s = std::make_shared<rcSession>();
  s->Computer = cutTrimmed(textMember(body, "computer"), 64);
  s->User = cutTrimmed(textMember(body, "user"), 64);
  s->OS = cutTrimmed(textMember(body, "os"), 80);
  s->State = "waiting";
  s->ID = randToken(9);
  s->Token = randToken(24);

  rcHub& hub = rcHubOf(app);
  std::lock_guard lock(hub.mu);
  hub.cleanup();
  auto taken = [&hub](const std::string& code) {
    for (const auto& [id, other] : hub.sessions) {
      if (other->Code == code && other->State != "ended") return true;
    }
    return false;
  };
  do {
    s->Code = rcCode();
  } while (taken(s->Code));
  const rcSession& made = hub.add(s);
  writeJSON(w, Json{{"sid", made.ID}, {"token", made.Token}, {"code", made.Code}});
}

void hRcPoll(App& app, ResponseWriter& w, Request& r) {
  r.setBodyLimit(kRcPollBody);
  std::string body = r.takeBody();
  // Every poll of every session takes the hub's lock, so all that does not need it is done
  // outside: the request read before (the picture is the body's own bytes, not a copy), the
  // answer written after, and the picture it replaces freed then.
  std::shared_ptr<const std::string> picture, replaced;
  if (!body.empty() && hasPrefix(r.header("Content-Type"), "image/jpeg")) {
    picture = std::make_shared<const std::string>(std::move(body));
  }
  int64_t width = 0, height = 0;
  const bool hasWidth = readDim(r, "X-Screen-W", width);
  const bool hasHeight = readDim(r, "X-Screen-H", height);
  const bool wait = r.query("wait") == "1";
  rcFound f = rcHelperSession(app, r);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  rcHub& hub = rcHubOf(app);
  rcSession& s = *f.s;
  s.LastHelper = hub.clock();
  s.heard = true;
  bool fresh = false;
  if (s.State == "active" && picture) {
    replaced = rcPublish(s, std::move(picture));
    if (s.Record) {
      hub.post([&app, trail = hub.trail, sid = s.ID, id = s.auditID, pic = s.frame,
                at = hub.clock()] { trail->rcRecord(app, sid, id, *pic, at); });
    }
    if (hasWidth) s.W = width;
    if (hasHeight) s.H = height;
    fresh = true;
  }
  // A viewer whose stream the server writes tells no one that it watches: the poll sees it.
  if (rcWatched(s)) s.lastView = hub.clock();
  if (s.State == "active" && s.events.empty() && wait) {
    if (std::exchange(fresh, false)) {
      // Passed on without the hub's mutex, which every poll of every session takes; the wait
      // below looks at the session afresh.
      f.lock.unlock();
      rcSendPicture(s);
      f.lock.lock();
    }
    w.leavePool();
    // One wait: new input, a change of state or the end of the request ends it early.
    s.cond.wait_for(f.lock, r.stopToken(), kRcLongPoll,
                    [&s] { return !s.events.empty() || s.State != "active"; });
  }
  std::vector<rcEvent> events;
  events.swap(s.events);
  const PollAnswer answer = pollAnswer(s, hub.clock());
  // Passed on once the lock is free: a stream does not wake only to wait for it, and the
  // viewers' writes do not hold up the other sessions' polls.
  f.lock.unlock();
  if (fresh) rcSendPicture(s);
  writePoll(w, answer, events);
}

void hRcConsent(App& app, ResponseWriter& w, Request& r) {
  r.setBodyLimit(kRcConsentBody);
  bool allow = false;
  try {
    if (!readMember(decodeJsonValue(r.body()), "allow", allow)) allow = false;
  } catch (const Error&) {
    allow = false;  // an undecodable answer is a refusal
  }
  rcFound f = rcHelperSession(app, r);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  rcHub& hub = rcHubOf(app);
  rcSession& s = *f.s;
  if (s.State != "consent") throw ApiError(400, "Keine Anfrage offen");
  const AuditCaller who{s.Tech, s.TechID};
  if (allow) {
    s.State = "active";
    s.Started = s.ConsentAt = hub.clock();
    audit(secLog(app), &r, &who, "rc.consent",
          fmt::format("{} ({}) hat zugestimmt – {}", s.User, s.Computer,
                      s.ViewOnly ? "nur ansehen" : "ansehen und steuern"),
          true);
    s.cond.notify_all();
  } else {
    audit(secLog(app), &r, &who, "rc.consent",
          fmt::format("{} ({}) hat abgelehnt", s.User, s.Computer), false);
    hub.end(s, "Der Benutzer hat die Fernwartung abgelehnt");
  }
  writeJSON(w, Json{{"ok", true}});
}

void hRcHelperEnd(App& app, ResponseWriter& w, Request& r) {
  rcFound f = rcHelperSession(app, r);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  rcHubOf(app).end(*f.s, "Vom Benutzer beendet");
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
