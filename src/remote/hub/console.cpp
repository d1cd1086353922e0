#include "remote/hub/console.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stop_token>

#include "auth/seclog.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/history.h"
#include "remote/hub/authorize.h"
#include "remote/hub/hub.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/routes.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr auto kJoinable = std::chrono::minutes(30);
constexpr auto kPartWrite = std::chrono::seconds(20);
// How often a stream that gets pictures tells the helper that someone watches; the helper
// hears of it within the five seconds that the poll's answer looks back.
constexpr auto kViewMark = std::chrono::seconds(1);

void needStartProfile(const Perm& p) {
  if (!p.Admin() && !p.Profiles.count("advop") && !p.Profiles.count("incident")) {
    throw ApiError(403, std::string(kForbidden));
  }
}

Json startBody(const Request& r) {
  try {
    Json body = readJSON(r);
    if (body.is_object()) return body;
  } catch (const Error&) {
    // An unreadable start body is an empty request; the policy then judges it.
  }
  return Json::object();
}

// RFC 3339 with fractions in the server's zone; the zero time stays "0001-01-01T00:00:00Z".
std::string localRFC3339(const Time& t) {
  if (t.isZero()) return formatRFC3339Nano(t);
  Time l = t;
  l.offset =
      int32_t(localZone()->get_info(date::sys_seconds(std::chrono::seconds(t.sec))).offset.count());
  return formatRFC3339Nano(l);
}

std::string modeText(const rcSession& s) {
  return s.ViewOnly ? "nur ansehen" : "ansehen und steuern";
}

void denied(App& app, const Request& r, const Perm& p, const std::string& computer,
            const rcStartErr& e) {
  const AuditCaller who = callerOf(p);
  audit(secLog(app), &r, &who, "rc.denied", computer + ": " + e.what(), false);
}

}  // namespace

std::string techOrgName(const Tx& tx, const Perm& p) {
  std::string org;
  if (const Obj* me = tx.Get(p.UserID)) org = nameOf(tx, me->R1("org"));
  if (org.empty() || org == "–") org = tx.SettingStr("companyName", "Pelkar");
  return org;
}

void hRcConnect(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  needStartProfile(p);
  const Json body = startBody(r);
  rcStartReq req = rcStartReqFrom(body);
  std::string code;
  if (const std::string* c = memberString(body, "code")) {
    for (char ch : trimSpace(*c)) {
      if (ch != ' ' && ch != '\t') code += ch;
    }
  }
  Limiter& limiter = accessGuards(app).limiter;
  const std::string ip = clientIP(r);
  if (limiter.blocked(kLimitRcCode, p.UserID) || limiter.blocked(kLimitRcCodeIP, ip)) {
    throw ApiError(429, std::string(kLimitRcCode.answer));
  }
  rcHub& hub = rcHubOf(app);
  auto waitingWith = [&hub, &code](bool young) -> rcSession* {
    if (code.empty()) return nullptr;
    const Time now = hub.clock();
    for (auto& [id, s] : hub.sessions) {
      if (s->Code == code && s->State == "waiting" &&
          (!young || since(s->Created, now) < kJoinable)) {
        return s.get();
      }
    }
    return nullptr;
  };
  std::optional<std::string> computer;
  {
    std::lock_guard lock(hub.mu);
    if (rcSession* s = waitingWith(false)) computer = s->Computer;
  }
  std::string org;
  if (computer) {
    org = app.store().Read([&](const Tx& tx) { return deviceOrgByName(tx, *computer); });
  }
  rcAuthorized auth = rcAuthorize(app, p, org, req, false, hub.clock());
  if (auth.refusal && computer) {
    denied(app, r, p, *computer, *auth.refusal);
    return writeRCErr(w, *auth.refusal);
  }
  if (!auth.refusal) {
    const std::string techOrg = app.store().Read([&](const Tx& tx) { return techOrgName(tx, p); });
    std::lock_guard lock(hub.mu);
    hub.cleanup();
    if (rcSession* s = waitingWith(true)) {
      s->State = "consent";
      s->Tech = p.Name;
      s->TechID = p.UserID;
      s->TechOrg = techOrg;
      s->workItem = req.WorkItem;
      rcApply(*s, auth.policy, org, req);
      s->cond.notify_all();
      hub.trail->rcAuditStart(app, *s);
      const AuditCaller who = callerOf(p);
      audit(secLog(app), &r, &who, "rc.start",
            fmt::format("{} ({}) per Code – {} – Grund: {}", s->Computer, s->User, modeText(*s),
                        s->Reason.empty() ? "–" : s->Reason),
            true);
      writeJSON(w,
                Json{{"sid", s->ID}, {"computer", s->Computer}, {"user", s->User}, {"os", s->OS}});
      return;
    }
  }
  limiter.fail(kLimitRcCode, p.UserID);
  limiter.fail(kLimitRcCodeIP, ip);
  throw ApiError(
      404, "Kein wartendes Hilfe-Programm mit diesem Code. Code prüfen – er gilt 30 Minuten.");
}

void hRcRequest(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  needStartProfile(p);
  const Json body = startBody(r);
  rcStartReq req = rcStartReqFrom(body);
  std::string device;
  readMember(body, "device", device);
  struct Found {
    std::string computer, org, user, techOrg;
  };
  const std::optional<Found> pc = app.store().Read([&](const Tx& tx) -> std::optional<Found> {
    const Obj* o = device.empty() ? nullptr : tx.Get(device);
    if (!o || o->Deleted || o->Class != "WindowsComputer" || !p.SeesOrg(o->R1("org")) ||
        o->S("agentState") != "managed") {
      return std::nullopt;
    }
    Found f{o->S("displayName"), o->R1("org"), o->S("loggedOnUser"), techOrgName(tx, p)};
    if (f.user.empty()) f.user = nameOf(tx, o->R1("primaryUser"));
    return f;
  });
  if (!pc) {
    throw ApiError(400,
                   "Gerät nicht gefunden oder nicht agentverwaltet (Fernwartung mit einem Klick "
                   "benötigt den Pelkar-Agent).");
  }
  rcHub& hub = rcHubOf(app);
  rcAuthorized auth = rcAuthorize(app, p, pc->org, req, false, hub.clock());
  if (auth.refusal) {
    denied(app, r, p, pc->computer, *auth.refusal);
    return writeRCErr(w, *auth.refusal);
  }
  auto s = std::make_shared<rcSession>();
  s->ID = randToken(9);
  s->Token = randToken(24);
  s->Computer = pc->computer;
  s->User = pc->user;
  s->State = "consent";
  s->Tech = p.Name;
  s->TechID = p.UserID;
  s->TechOrg = pc->techOrg;
  s->workItem = req.WorkItem;
  s->viaAgent = true;
  std::string detail;
  Json pending;
  Time at;
  {
    std::lock_guard lock(hub.mu);
    hub.cleanup();
    rcApply(*s, auth.policy, pc->org, req);
    rcSession& made = hub.add(s);
    hub.trail->rcAuditStart(app, made);
    detail = fmt::format("{} ({}) per Agent – {} – Grund: {}", made.Computer, made.User,
                         modeText(made), made.Reason.empty() ? "–" : made.Reason);
    pending = Json{
        {"sid", made.ID}, {"token", made.Token}, {"tech", made.Tech}, {"techOrg", made.TechOrg}};
    at = made.Created;
  }
  const AuditCaller who = callerOf(p);
  audit(secLog(app), &r, &who, "rc.start", detail, true);
  pending["at"] = formatRFC3339(at.utc().truncateToSeconds());
  app.store().Write([&](Tx& tx) {
    if (Obj* o = tx.Mut(device)) o->P["rcRequest"] = pending;
  });
  writeJSON(w, Json{{"sid", pending["sid"]}, {"computer", pc->computer}, {"user", pc->user}});
}

void hRcStatus(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  rcFound f = rcTechSession(app, r, p);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  const rcSession& s = *f.s;
  writeJSON(w, Json{{"state", s.State},
                    {"computer", s.Computer},
                    {"user", s.User},
                    {"os", s.OS},
                    {"w", s.W},
                    {"h", s.H},
                    {"frames", s.frameSeq},
                    {"reason", s.EndReason},
                    {"since", localRFC3339(s.Started)},
                    {"viewOnly", s.ViewOnly},
                    {"record", s.Record},
                    {"maxMin", s.MaxDur.count()},
                    {"purpose", s.Reason}});
}

void hRcStream(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  rcFound f = rcTechSession(app, r, p);
  if (!f) return httpError(w, kRcUnknownSession, 404);
  std::shared_ptr<rcSession> s = f.s;
  rcHub& hub = rcHubOf(app);
  s->lastView = hub.clock();
  f.lock.unlock();
  w.header().set("Content-Type", "multipart/x-mixed-replace; boundary=pelkarframe");
  w.header().set("Cache-Control", "no-store");
  // On a plain connection the server writes the stream, and each poll pushes its picture
  // there (rcSendPicture): no thread waits for the viewer, none is woken for a picture. The
  // picture of the moment goes first.
  if (std::shared_ptr<PushedStream> stream = w.pushStream(kPartWrite)) {
    std::lock_guard lock(s->pictureMu);
    if (s->pictureEnded) return stream->end();
    const std::shared_ptr<const std::string> frame = s->frame;
    stream->push(rcPartHead(frame ? frame->size() : 0), frame, "\r\n");
    s->viewers.push_back(rcSession::Viewer{std::move(stream), s->frameSeq});
    return;
  }
  // Elsewhere (TLS) the stream writes on a thread of its own, for as long as the session lasts.
  w.leavePool();
  const std::stop_token& stop = r.stopToken();
  // Made before the first wait and outside the lock: a stop already requested runs it here.
  std::stop_callback wake(stop, [&s] {
    std::lock_guard lock(s->pictureMu);
    s->pictureCond.notify_all();
  });
  // The helper is told that someone watches (lastView, under the hub's mutex) after each
  // round without a picture and at most once a second while pictures come, so that a
  // picture costs the stream no turn on the hub's mutex.
  auto viewMarked = std::chrono::steady_clock::now();
  int64_t last = -1;
  for (;;) {
    std::shared_ptr<const std::string> frame;
    bool fresh;
    {
      std::unique_lock lock(s->pictureMu);
      fresh = s->pictureCond.wait_for(lock, kRcStreamRound, [&] {
        return s->frameSeq != last || s->pictureEnded || stop.stop_requested();
      });
      fresh = fresh && s->frameSeq != last;
      if (s->pictureEnded || stop.stop_requested()) return;
      if (fresh) {
        frame = s->frame;
        last = s->frameSeq;
      }
    }
    if (const auto now = std::chrono::steady_clock::now();
        !fresh || now - viewMarked >= kViewMark) {
      viewMarked = now;
      std::lock_guard lock(hub.mu);
      s->lastView = hub.clock();
    }
    if (!fresh) continue;
    const std::string_view picture = frame ? std::string_view(*frame) : std::string_view();
    const std::string head = rcPartHead(picture.size());
    // Each part gets its own limit: a viewer that stops reading is cut off, a stream of
    // hours is not.
    w.setWriteLimit(kPartWrite);
    // Head, picture and line end go out as one piece, the picture straight from the shared
    // frame.
    if (!w.write({head, picture, "\r\n"}) || !w.flush()) return;
  }
}

void hRcFrame(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  rcFound f = rcTechSession(app, r, p);
  if (!f) return httpError(w, kRcUnknownSession, 404);
  f.s->lastView = rcHubOf(app).clock();
  const std::shared_ptr<const std::string> picture = f.s->frame;
  f.lock.unlock();
  if (!picture || picture->empty()) return w.writeHeader(204);
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.write(*picture);
}

void hRcInput(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  std::optional<std::vector<rcEvent>> decoded;
  try {
    decoded = rcEventBatch(readJSON(r));
  } catch (const Error&) {
  }
  if (!decoded) throw ApiError(400, std::string(kBadRequest));
  std::vector<rcEvent>& batch = *decoded;
  rcFound f = rcTechSession(app, r, p);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  rcSession& s = *f.s;
  if (s.State != "active") throw ApiError(400, "Sitzung ist nicht aktiv");
  if (s.ViewOnly) throw ApiError(403, "Diese Sitzung ist auf „nur ansehen“ beschränkt");
  s.lastInput = rcHubOf(app).clock();
  s.inputs += int64_t(batch.size());
  // A full queue, or one batch larger than a whole queue, is dropped: the helper cannot be
  // made to replay thousands of events, and the console's answer stays the same.
  if (s.events.size() < kRcMaxQueued && batch.size() <= kRcMaxQueued) {
    s.events.insert(s.events.end(), batch.begin(), batch.end());
  }
  s.cond.notify_all();
  writeJSON(w, Json{{"ok", true}});
}

void hRcEnd(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  rcFound f = rcTechSession(app, r, p);
  if (!f) throw ApiError(404, std::string(kRcUnknownSession));
  rcHubOf(app).end(*f.s, "Vom Techniker beendet");
  writeJSON(w, Json{{"ok", true}});
}

void hRcSessions(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  (void)r;
  struct Row {
    std::string sid, state, computer, user, created;
    bool mine;
  };
  std::vector<Row> rows;
  {
    rcHub& hub = rcHubOf(app);
    std::lock_guard lock(hub.mu);
    hub.cleanup();
    for (const auto& [id, s] : hub.sessions) {
      const bool mine = !s->TechID.empty() && s->TechID == p.UserID;
      if (mine || s->State == "waiting") {
        rows.push_back({s->ID, s->State, s->Computer, s->User, localRFC3339(s->Created), mine});
      }
    }
  }
  // A waiting helper is shown only to those who see the customer its computer belongs to.
  std::vector<bool> shown(rows.size(), true);
  app.store().Read([&](const Tx& tx) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].mine) shown[i] = p.SeesOrg(deviceOrgByName(tx, rows[i].computer));
    }
  });
  Json out = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!shown[i]) continue;
    const Row& row = rows[i];
    Json j{{"sid", row.sid},
           {"state", row.state},
           {"computer", row.computer},
           {"user", row.user},
           {"created", row.created}};
    if (row.mine) j["mine"] = true;
    out.push_back(std::move(j));
  }
  writeJSON(w, out);
}

}  // namespace pelkar
