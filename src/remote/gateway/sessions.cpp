#include "remote/gateway/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/websocket.h"
#include "base/log.h"
#include "base/text.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/quick.h"
#include "remote/gateway/recording.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

using std::chrono::seconds;

constexpr size_t kViewerCtlCap = 64;
constexpr size_t kViewerOutCap = 3;
constexpr auto kConsentWait = seconds(90);
constexpr auto kViewerGone = seconds(25);
constexpr auto kPauseOnline = seconds(60);
constexpr auto kPauseOffline = seconds(600);
constexpr auto kRebootShown = seconds(120);
constexpr auto kSessionKept = std::chrono::hours(24 * 60);

Json chatsJson(const std::vector<rgwChat>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const rgwChat& c : list) {
    out.push_back(Json{{"from", c.From}, {"text", c.Text}, {"at", formatRFC3339Nano(c.At)}});
  }
  return out;
}

Json filesJson(const std::vector<rgwFile>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const rgwFile& f : list) {
    out.push_back(Json{{"name", f.Name},
                       {"size", f.Size},
                       {"sha256", f.SHA},
                       {"dir", f.Dir},
                       {"at", formatRFC3339Nano(f.At)}});
  }
  return out;
}

bool fileHasBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::shared_ptr<rgwSession> findSessionLocked(rgw& g, const std::string& sid) {
  auto it = g.sessions.find(sid);
  return it == g.sessions.end() ? nullptr : it->second;
}

std::shared_ptr<rgwSession> findSession(rgw& g, const std::string& sid) {
  std::lock_guard lock(g.mu);
  return findSessionLocked(g, sid);
}

void closeLater(rgw& g, std::shared_ptr<wsConn> c, std::chrono::milliseconds after) {
  // A task of the state, so that it ends (closing at once) before the state does, and its
  // owner can let the listener, whose network the link still uses, go after it.
  g.spawn([&g, c = std::move(c), after]() mutable {
    g.sleepOrStop(after);
    c->Close();
    c.reset();  // before the task counts as ended
  });
}

// The request body, keys in any case; nothing when it does not decode.
struct SessionReq {
  std::string deviceId, customer, tech, techName, company, ticket, reason, forUser;
  bool viewOnly = false, record = false, emergency = false, unattended = false, allowClip = false,
       allowFiles = false, otherUser = false;
  int64_t maxMin = 0, idleMin = 0, keepDays = 0, maxFileMB = 0, targetSession = 0;
};

std::optional<SessionReq> decodeReq(const std::string& body) {
  Json v;
  try {
    v = parseJson(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  SessionReq q;
  if (v.is_null()) return q;
  if (!v.is_object()) return std::nullopt;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"deviceId", &q.deviceId}, {"customer", &q.customer}, {"tech", &q.tech},
      {"techName", &q.techName}, {"company", &q.company},   {"ticket", &q.ticket},
      {"reason", &q.reason},     {"forUser", &q.forUser}};
  for (const auto& [k, out] : texts) {
    if (!readMember(v, k, *out)) return std::nullopt;
  }
  const std::pair<std::string_view, bool*> flags[] = {
      {"viewOnly", &q.viewOnly},     {"record", &q.record},       {"emergency", &q.emergency},
      {"unattended", &q.unattended}, {"allowClip", &q.allowClip}, {"allowFiles", &q.allowFiles},
      {"otherUser", &q.otherUser}};
  for (const auto& [k, out] : flags) {
    if (!readMember(v, k, *out)) return std::nullopt;
  }
  const std::pair<std::string_view, int64_t*> ints[] = {{"maxMin", &q.maxMin},
                                                        {"idleMin", &q.idleMin},
                                                        {"keepDays", &q.keepDays},
                                                        {"maxFileMB", &q.maxFileMB},
                                                        {"targetSession", &q.targetSession}};
  for (const auto& [k, out] : ints) {
    if (const Json* m = memberValue(v, k); m && !jsonWhole(*m, *out)) return std::nullopt;
  }
  return q;
}

std::string reqCut(std::string_view s, size_t n) {
  return std::string(cutRunes(trimSpace(s), n));
}

std::string logonAtStart(const rgwDevice& d, int64_t target) {
  const rcLogon* pick = nullptr;
  if (target > 0) {
    for (const rcLogon& l : d.Logons) {
      if (l.Session == target && l.State != "disconnected") {
        pick = &l;
        break;
      }
    }
  }
  if (!pick) {
    for (const rcLogon& l : d.Logons) {
      if (l.Kind == "console" && l.State != "disconnected") {
        pick = &l;
        break;
      }
    }
  }
  if (pick) return rcLogonText(*pick);
  return d.LogonKnown ? "niemand angemeldet" : "vom Gerät nicht gemeldet (ältere Programmversion)";
}

}  // namespace

Json sessionViewLocked(const rgw& g, const rgwSession& s) {
  const Time now = g.now();
  int64_t duration = 0;
  if (!s.Started.isZero()) {
    const Time to = s.State == "ended" ? s.Ended : now;
    duration = std::chrono::duration_cast<seconds>(since(s.Started, to)).count();
  }
  int64_t remaining = 0;
  if (s.State == "active") remaining = std::max<int64_t>(0, s.MaxMin * 60 - duration);
  Json monitors = nullptr;
  if (!s.monMsg.empty()) {
    try {
      monitors = parseJson(s.monMsg);
    } catch (const std::exception&) {
    }
  }
  const bool rebooting =
      s.Paused && (!g.agents.count(s.Device) ||
                   (!s.restartAt.isZero() && since(s.restartAt, now) < kRebootShown));
  return Json{{"sid", s.ID},
              {"state", s.State},
              {"result", s.Result},
              {"deviceId", s.Device},
              {"deviceName", s.DeviceName},
              {"customer", s.Customer},
              {"tech", s.Tech},
              {"techName", s.TechName},
              {"ticket", s.Ticket},
              {"reason", s.Reason},
              {"viewOnly", s.ViewOnly},
              {"emergency", s.Emergency},
              {"unattended", s.Unattended},
              {"consentBy", s.ConsentBy},
              {"inputs", s.Inputs},
              {"droppedInputs", s.Dropped},
              {"frames", s.Frames},
              {"recBytes", s.RecBytes},
              {"keepDays", s.KeepDays},
              {"maxMin", s.MaxMin},
              {"idleMin", s.IdleMin},
              {"allowClip", s.AllowClip},
              {"allowFiles", s.AllowFiles},
              {"maxFileMB", s.MaxFileMB},
              {"files", filesJson(s.Files)},
              {"chat", chatsJson(s.Chat)},
              {"paused", s.Paused},
              {"userControl", s.UserCtl},
              {"userClip", s.UserClip},
              {"userFiles", s.UserFiles},
              {"permLog", chatsJson(s.PermLog)},
              {"quality", s.Quality},
              {"restarts", s.Restarts},
              {"acked", s.Acked},
              {"logonAtStart", s.LogonAtStart},
              {"consentLogon", s.ConsentLogon},
              {"forUser", s.ForUser},
              {"otherUser", s.OtherUser},
              {"created", fmtT(s.Created)},
              {"started", fmtT(s.Started)},
              {"ended", fmtT(s.Ended)},
              {"durationSec", duration},
              {"remainingSec", remaining},
              {"recording", s.Record && fileHasBytes(recPath(g, s.ID))},
              {"recordRequested", s.Record},
              {"monitors", std::move(monitors)},
              {"rebooting", rebooting},
              {"viewerConnected", s.viewer != nullptr},
              {"workerConnected", s.worker != nullptr}};
}

Json sessionView(rgw& g, const rgwSession& s) {
  std::lock_guard lock(g.mu);
  return sessionViewLocked(g, s);
}

std::string stateMsgLocked(const rgw& g, const rgwSession& s) {
  Json v = sessionViewLocked(g, s);
  v["t"] = "state";
  return mustJSON(v);
}

void toViewer(rgw& g, const rgwSession& s, std::string_view msg) {
  std::shared_ptr<rgwQueue> q;
  {
    std::lock_guard lock(g.mu);
    q = s.viewerCtl;
  }
  if (!q) return;
  std::string m;
  m.reserve(msg.size() + 1);
  m.push_back('\x01');
  m.append(msg);
  q->tryPush(std::move(m));
}

void askKey(rgw& g, const rgwSession& s) {
  std::shared_ptr<wsConn> w;
  {
    std::lock_guard lock(g.mu);
    w = s.worker;
  }
  if (!w) return;
  try {
    w->WriteText(R"({"t":"key"})");
  } catch (const std::exception&) {
    // The worker's reader sees the broken link for itself.
  }
}

void endSession(rgw& g, const std::shared_ptr<rgwSession>& s, std::string_view result,
                std::string_view detail) {
  std::shared_ptr<wsConn> worker, viewer;
  std::shared_ptr<rgwRecFile> rec;
  Json view;
  std::string sid;
  int64_t inputs = 0, dropped = 0;
  {
    std::lock_guard lock(g.mu);
    if (s->State == "ended") return;
    const bool wasActive = s->State == "active";
    const Time now = g.now();
    s->State = "ended";
    s->Result = std::string(result);
    s->Ended = now;
    s->changed();
    if (!wasActive && s->ConsentBy.empty()) s->Started = Time{};
    if (s->Record) s->Expires = now.add(std::chrono::hours(24) * s->KeepDays);
    worker = s->worker;
    viewer = s->viewer;
    rec = std::move(s->rec);
    s->rec.reset();
    s->done->close();
    view = sessionViewLocked(g, *s);
    g.saveLocked();
    sid = s->ID;
    inputs = s->Inputs;
    dropped = s->Dropped;
  }
  if (worker) {
    try {
      worker->WriteText(mustJSON(Json{{"t", "end"}, {"result", std::string(result)}}));
    } catch (const std::exception&) {
    }
    closeLater(g, worker, std::chrono::milliseconds(300));
  }
  if (viewer) {
    Json state = view;
    state["t"] = "state";
    try {
      viewer->WriteText(mustJSON(state));
    } catch (const std::exception&) {
    }
    closeLater(g, viewer, std::chrono::milliseconds(500));
  }
  // The last queued records are in the file before the end is logged and it can be replayed.
  if (rec) {
    if (const int64_t lost = rec->finish(); lost > 0) {
      std::lock_guard lock(g.mu);
      s->RecBytes -= lost;
      s->changed();
      g.saveLocked();
    }
    rec.reset();
  }
  gwLog(g, "session.ended",
        fmt::format("{} Ergebnis {} Dauer {}s Eingaben {} verworfen {} {}", sid, result,
                    view.value("durationSec", int64_t(0)), inputs, dropped, detail));
}

bool watchTick(rgw& g, const std::shared_ptr<rgwSession>& s) {
  std::string state;
  Time created, started, lastInput, lastSeenV, pausedAt;
  int64_t maxMin = 0, idleMin = 0;
  bool paused = false, viewer = false, online = false;
  Time now;
  {
    std::lock_guard lock(g.mu);
    state = s->State;
    created = s->Created;
    started = s->Started;
    lastInput = s->lastInput;
    lastSeenV = s->lastSeenV;
    maxMin = s->MaxMin;
    idleMin = s->IdleMin;
    paused = s->Paused;
    pausedAt = s->PausedAt;
    viewer = s->viewer != nullptr;
    online = g.agents.count(s->Device) > 0;
    now = g.now();
  }
  auto past = [&](const Time& from, std::chrono::nanoseconds limit) {
    return since(from, now) > limit;
  };
  if (state == "ended") return true;
  const char* result = nullptr;
  const char* detail = nullptr;
  if (state == "pending") {
    if (past(paused ? pausedAt : created, kConsentWait)) {
      result = "keine-antwort";
      detail = "keine Antwort am Gerät";
    }
  } else if (state == "active" && !paused) {
    if (past(started, std::chrono::minutes(maxMin))) {
      result = "zeitlimit";
      detail = "Höchstdauer erreicht";
    } else if (idleMin > 0 && past(lastInput, std::chrono::minutes(idleMin))) {
      result = "inaktiv";
      detail = "keine Eingabe";
    } else if (!viewer && !lastSeenV.isZero() && past(lastSeenV, kViewerGone)) {
      result = "techniker-beendet";
      detail = "Viewer geschlossen";
    } else if (!viewer && lastSeenV.isZero() && past(started, kViewerGone)) {
      result = "techniker-beendet";
      detail = "Viewer nie geöffnet";
    }
  } else if (state == "active" && paused) {
    if (past(pausedAt, online ? kPauseOnline : kPauseOffline)) {
      result = "gerät-getrennt";
      detail = "Wiederverbindung nicht erfolgt";
    }
  }
  if (!result) return false;
  endSession(g, s, result, detail);
  return true;
}

void watch(rgw& g, std::shared_ptr<rgwSession> s) {
  std::shared_ptr<rgwSignal> done;
  {
    std::lock_guard lock(g.mu);
    done = s->done;
  }
  g.spawn([&g, s = std::move(s), done = std::move(done)] {
    while (!g.pauseFor(*done, seconds(1))) {
      if (g.stopping() || watchTick(g, s)) return;
    }
  });
}

void purgeOnce(rgw& g) {
  std::lock_guard lock(g.mu);
  const Time now = g.now();
  bool changed = false;
  for (auto& [sid, s] : g.sessions) {
    if (s->State != "ended" || s->Expires.isZero() || !(now > s->Expires)) continue;
    const std::string path = recPath(g, sid);
    // A recording whose removal fails keeps its date and is tried again at the next pass,
    // so none outlives its retention for longer than an hour.
    try {
      const bool present = g.fs().exists(path);
      g.fs().remove(path);
      if (present) gwLog(g, "recording.expired", sid, now);
      s->Expires = Time{};
      s->changed();
    } catch (const std::exception& e) {
      logf("Abgelaufene Aufzeichnung {} nicht gelöscht: {}", path, e.what());
    }
  }
  for (auto it = g.sessions.begin(); it != g.sessions.end();) {
    const rgwSession& s = *it->second;
    if (s.State == "ended" && since(s.Ended, now) > kSessionKept) {
      try {
        g.fs().remove(recPath(g, s.ID));
      } catch (const std::exception&) {
      }
      it = g.sessions.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (quickPurgeLocked(g)) changed = true;
  if (changed) g.saveLocked();
}

void purgeLoop(rgw& g) {
  purgeOnce(g);
  g.spawn([&g] {
    while (!g.sleepOrStop(std::chrono::hours(1))) purgeOnce(g);
  });
}

void hSessionCreate(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  std::optional<SessionReq> q = decodeReq(body);
  if (!q || q->deviceId.empty() || q->tech.empty()) {
    return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});
  }
  if (q->maxMin < 1 || q->maxMin > 720) q->maxMin = 120;
  if (q->idleMin < 0 || q->idleMin > 240) q->idleMin = 0;
  if (q->keepDays < 1 || q->keepDays > 365) q->keepDays = 30;
  if (q->maxFileMB < 1 || q->maxFileMB > 100) q->maxFileMB = 10;

  auto s = std::make_shared<rgwSession>();
  std::shared_ptr<wsConn> link;
  std::string request, hostname;
  {
    std::lock_guard lock(g.mu);
    auto dit = g.devices.find(q->deviceId);
    const rgwDevice* d = dit == g.devices.end() ? nullptr : dit->second.get();
    if (d) {
      if (std::optional<rgwLock> stop = lockForLocked(g, d->Customer)) {
        return jsonOut(w, 423,
                       Json{{"error", "Not-Aus aktiv (" + lockScopeText(stop->Scope) + ", " +
                                          stop->Reason + ") – keine neuen Fernwartungen"},
                            {"code", "lockdown"}});
      }
    }
    if (!d || (!d->Quick && !q->customer.empty() && q->customer != d->Customer) ||
        (d->Quick && !quickValidLocked(g, d))) {
      return jsonOut(w, 404, Json{{"error", "Gerät unbekannt oder gehört nicht zum Kunden"}});
    }
    auto ait = g.agents.find(d->ID);
    if (ait == g.agents.end() || !ait->second || !ait->second->ws) {
      return jsonOut(w, 409, Json{{"error", "Gerät ist offline"}, {"code", "offline"}});
    }
    for (const auto& [sid, o] : g.sessions) {
      if (o->Device == d->ID && o->State != "ended") {
        return jsonOut(
            w, 409,
            Json{{"error", "Auf dem Gerät läuft bereits eine Fernwartung"}, {"code", "busy"}});
      }
    }
    link = ait->second->ws;
    hostname = d->Hostname;
    const Time now = g.now();
    do {
      s->ID = base64RawUrlEncode(randomBytes(12));
    } while (g.sessions.count(s->ID));
    s->Device = d->ID;
    s->DeviceName = d->Hostname;
    s->Customer = d->Quick ? q->customer : d->Customer;
    s->Tech = reqCut(q->tech, 80);
    s->TechName = reqCut(q->techName, 80);
    s->Company = reqCut(q->company, 80);
    s->Ticket = reqCut(q->ticket, 80);
    s->Reason = reqCut(q->reason, 300);
    s->ForUser = reqCut(q->forUser, 200);
    s->ViewOnly = q->viewOnly;
    s->Record = q->record;
    s->Emergency = q->emergency;
    s->Unattended = q->unattended;
    s->AllowClip = q->allowClip;
    s->AllowFiles = q->allowFiles;
    s->OtherUser = q->otherUser;
    s->MaxMin = q->maxMin;
    s->IdleMin = q->idleMin;
    s->KeepDays = q->keepDays;
    s->MaxFileMB = q->maxFileMB;
    s->TargetSession = q->targetSession < 1 ? 0 : q->targetSession;
    s->State = "pending";
    s->Created = now;
    s->UserCtl = !q->viewOnly;
    s->UserClip = q->allowClip && !q->viewOnly;
    s->UserFiles = q->allowFiles && !q->viewOnly;
    s->Quality = "auto";
    s->agentTok = base64RawUrlEncode(randomBytes(24));
    s->viewerOut = std::make_shared<rgwFrameQueue>(kViewerOutCap);
    s->viewerCtl = std::make_shared<rgwQueue>(kViewerCtlCap);
    s->LogonAtStart = logonAtStart(*d, s->TargetSession);
    g.sessions[s->ID] = s;
    g.saveLocked();
    request = requestMsg(*s, false);
  }
  bool sent = !request.empty();
  if (sent) {
    try {
      link->WriteText(request);
    } catch (const std::exception&) {
      sent = false;
    }
  }
  if (!sent) {
    endSession(g, s, "gerät-getrennt", "Anfrage nicht zustellbar");
    return jsonOut(w, 409, Json{{"error", "Gerät nicht erreichbar"}, {"code", "offline"}});
  }
  const std::string suffix = s->OtherUser ? " [anderer Benutzer als Ticket-Benutzer " + s->ForUser +
                                                " – vom Techniker bestätigt]"
                                          : std::string();
  gwLog(g, "session.requested",
        fmt::format("{} Gerät {} Techniker {} Ticket {} Modus {} Grund: {} Angemeldet: {}{}", s->ID,
                    hostname, s->Tech, s->Ticket, s->ViewOnly ? "ansehen" : "steuern", s->Reason,
                    s->LogonAtStart, suffix));
  watch(g, s);
  jsonOut(w, 200, sessionView(g, *s));
}

void hSessionGet(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  std::shared_ptr<rgwSession> s = findSession(g, r.pathValue("sid"));
  if (!s) return jsonOut(w, 404, Json{{"error", "Sitzung unbekannt"}});
  jsonOut(w, 200, sessionView(g, *s));
}

void hSessionEnd(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  std::shared_ptr<rgwSession> s = findSession(g, r.pathValue("sid"));
  if (!s) return jsonOut(w, 404, Json{{"error", "Sitzung unbekannt"}});
  endSession(g, s, "techniker-beendet", "");
  jsonOut(w, 200, sessionView(g, *s));
}

void hSessionAck(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  bool found = false;
  {
    std::lock_guard lock(g.mu);
    if (std::shared_ptr<rgwSession> s = findSessionLocked(g, r.pathValue("sid"))) {
      s->Acked = true;
      s->changed();
      found = true;
      g.saveLocked();
    }
  }
  jsonOut(w, 200, Json{{"ok", found}});
}

void hSessions(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  const bool unacked = r.query("unacked") == "1";
  std::vector<std::pair<std::string, Json>> keyed;
  {
    std::lock_guard lock(g.mu);
    for (const auto& [sid, s] : g.sessions) {
      if (unacked && (s->State != "ended" || s->Acked)) continue;
      keyed.emplace_back(fmtT(s->Created), sessionViewLocked(g, *s));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (auto& [k, v] : keyed) list.push_back(std::move(v));
  jsonOut(w, 200, Json{{"sessions", std::move(list)}});
}

void hRecDelete(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  const std::string sid = r.pathValue("sid");
  std::shared_ptr<rgwSession> s = findSession(g, sid);
  bool ended = false;
  if (s) {
    std::lock_guard lock(g.mu);
    ended = s->State == "ended";
  }
  if (!ended) return jsonOut(w, 404, Json{{"error", "Sitzung unbekannt oder noch aktiv"}});
  // A recording that stays must not be reported as deleted.
  try {
    g.fs().remove(recPath(g, sid));
  } catch (const std::exception& e) {
    return jsonOut(
        w, 500,
        Json{{"error", std::string("Aufzeichnung konnte nicht gelöscht werden: ") + e.what()}});
  }
  gwLog(g, "recording.deleted", sid);
  jsonOut(w, 200, Json{{"ok", true}});
}

}  // namespace pelkar
