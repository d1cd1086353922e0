#include "remote/hub/audit.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "auth/seclog.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "model/actors.h"
#include "model/classes.h"
#include "model/history.h"
#include "platform/executable.h"
#include "remote/hub/mac_helper.h"
#include "remote/hub/recording.h"
#include "server/access.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Minutes from `from` to `to`, half a minute rounding up; 0 for a zero start.
int64_t roundedMinutes(const Time& from, const Time& to) {
  if (from.isZero()) return 0;
  const int64_t ns = std::chrono::nanoseconds(since(from, to)).count();
  if (ns <= 0) return 0;
  return (ns + 30'000'000'000LL) / 60'000'000'000LL;
}

std::string localClock(const Time& t) {
  return date::format("%H:%M:%S", toLocal(t));
}

bool isWorkItem(const Obj& o) {
  const Class* c = classByName(o.Class);
  return c && (c->kind == "workitem" || c->kind == "activity");
}

// What the start record takes from the session. Its time is read when the session starts, not
// when the writer gets to it, so a busy writer does not move the recorded start (nor, below, the
// end).
struct StartFields {
  Time at;
  std::string sid, computer, user, os, tech, techID, reason, org, workItem;
  bool viewOnly = false, emergency = false, record = false, unattended = false;
};

std::string writeStart(App& app, rcHub& hub, const StartFields& f) {
  std::string id;
  app.store().Write([&](Tx& tx) {
    std::string computerID, computerOrg;
    for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
      if (!computerID.empty()) break;
      for (const Obj* o : tx.Live(cls)) {
        if (equalFold(trimSpace(o->S("displayName")), trimSpace(f.computer))) {
          computerID = o->ID;
          computerOrg = o->R1("org");
          break;
        }
      }
    }
    Obj o;
    o.Class = "RemoteSession";
    o.P["displayName"] = "Fernwartung " + f.computer + " (" + f.user + ")";
    o.P["computerName"] = f.computer;
    o.P["remoteUser"] = f.user;
    o.P["os"] = f.os;
    o.P["technician"] = f.tech;
    o.P["result"] = "Verbindung angefragt";
    o.P["reason"] = f.reason;
    o.P["mode"] = f.viewOnly ? "nur ansehen" : "ansehen und steuern";
    o.P["emergency"] = f.emergency;
    o.P["recording"] = f.record;
    o.P["unattended"] = f.unattended;
    Obj* made = tx.Add(std::move(o));
    made->SetT("start", f.at);
    if (!computerID.empty()) made->Rel["computer"] = {computerID};
    std::string org = !f.org.empty() ? f.org : computerOrg;
    if (!org.empty()) made->Rel["org"] = {org};
    const Obj* wi = f.workItem.empty() ? nullptr : tx.Get(f.workItem);
    if (wi && isWorkItem(*wi)) {
      made->Rel["workItem"] = {wi->ID};
      Obj* item = tx.Mut(wi);
      addLog(tx, *item, Actor{"", f.tech}, "system",
             "Fernwartung zu " + f.computer + " (" + f.user + ") angefragt", true, 0);
      if (org.empty()) {
        const std::string wiOrg = item->R1("org");
        if (!wiOrg.empty()) made->Rel["org"] = {wiOrg};
      }
    }
    addHist(tx, *made, Actor{"", f.tech}, "Fernwartung angefragt", {});
    id = made->ID;
  });
  {
    std::lock_guard lock(hub.mu);
    auto it = hub.sessions.find(f.sid);
    if (it != hub.sessions.end()) it->second->auditID = id;
  }
  return id;
}

// What the end record takes from the session.
struct EndFields {
  Time started, consentAt, ended;
  std::string tech, techID, computer, user, endReason, auditID;
  int64_t inputs = 0, retentionDays = 0;
  bool unattended = false, record = false;
};

void writeEnd(App& app, rcRecordings& recs, const EndFields& f) {
  const bool active = !f.started.isZero();
  // Plain names, not a structured binding: the store write below captures them.
  std::string recError;
  const std::pair<int64_t, int64_t> written = recs.close(f.auditID, &recError);
  const int64_t frames = written.first, bytes = written.second;
  const int64_t minutes = roundedMinutes(f.started, f.ended);
  // A picture that could not be written leaves a gap the player would not show: the end record
  // names it.
  std::string recFailed;
  if (!recError.empty()) {
    recFailed = fmt::format("Aufzeichnung {} ({})", frames > 0 ? "unvollständig" : "fehlgeschlagen",
                            recError);
    logf("Fernwartung {} ({}): {}", f.computer, f.user, recFailed);
  }
  const AuditCaller who{f.tech, f.techID};
  audit(secLog(app), nullptr, &who, "rc.end",
        fmt::format("{} ({}): {} – {} Min., {} Eingaben{}{}", f.computer, f.user, f.endReason,
                    minutes, f.inputs,
                    frames > 0 ? fmt::format(", Aufzeichnung {} Bilder", frames) : "",
                    recFailed.empty() ? "" : ", " + recFailed),
        active);
  if (f.auditID.empty()) return;
  app.store().Write([&](Tx& tx) {
    const Obj* found = tx.Get(f.auditID);
    if (!found) return;
    const Time now = f.ended;
    Obj* o = tx.Mut(found);
    o->SetT("end", now);
    o->P["inputs"] = f.inputs;
    std::string consent;
    if (!f.consentAt.isZero()) {
      consent = "zugestimmt " + localClock(f.consentAt) + " durch " + f.user;
    } else if (f.unattended && active) {
      consent = "unbeaufsichtigt (Freigabe des Kunden)";
    } else if (active) {
      consent = "am Gerät angenommen";
    } else {
      consent = "keine Zustimmung";
    }
    o->P["consent"] = consent;
    if (f.record && frames > 0) {
      o->P["recording"] = true;
      o->P["recordingFrames"] = frames;
      o->P["recordingMB"] = bytes / 1048576;
      o->SetT("recordingUntil", now.add(std::chrono::hours(24) * f.retentionDays));
    } else {
      o->P["recording"] = false;
    }
    if (active) {
      o->P["durationMin"] = roundedMinutes(f.started, now);
      o->P["result"] = "Durchgeführt – " + f.endReason;
    } else {
      o->P["result"] = f.endReason;
    }
    addHist(tx, *o, Actor{"", f.tech}, "Fernwartung beendet: " + f.endReason, {});
    if (!recFailed.empty()) addHist(tx, *o, Actor{"", f.tech}, recFailed, {});
    const Obj* wi = tx.Get(o->R1("workItem"));
    if (wi) {
      Obj* item = tx.Mut(wi);
      addLog(tx, *item, Actor{"", f.tech}, "system",
             fmt::format("Fernwartung beendet ({} Min.): {}", o->I("durationMin"), f.endReason),
             true, 0);
    }
  });
}

}  // namespace

rcAuditor::rcAuditor(rcHub& hub, rcRecordings& recordings)
    : hub_(hub),
      recordings_(recordings),
      worker_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

rcAuditor::~rcAuditor() {
  drain();
  worker_.request_stop();
  cv_.notify_all();
}

void rcAuditor::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void rcAuditor::drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void rcAuditor::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [this] { return !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      logf("Fernwartung: Protokoll nicht geschrieben: {}", e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void rcAuditor::rcAuditStart(App& app, rcSession& s) {
  StartFields f{hub_.clock(), s.ID,    s.Computer, s.User,     s.OS,        s.Tech,   s.TechID,
                s.Reason,     s.OrgID, s.workItem, s.ViewOnly, s.Emergency, s.Record, s.unattended};
  auto done = std::make_shared<std::promise<std::string>>();
  {
    std::lock_guard lock(mu_);
    started_[s.ID] = done->get_future().share();
  }
  post([this, &app, f = std::move(f), done] {
    std::string id;
    try {
      id = writeStart(app, hub_, f);
    } catch (...) {
      done->set_value("");
      throw;
    }
    done->set_value(id);
  });
}

void rcAuditor::rcAudit(App& app, rcSession& s) {
  if (s.Tech.empty()) return;
  EndFields f;
  f.started = s.Started;
  f.consentAt = s.ConsentAt;
  f.ended = hub_.clock();
  f.tech = s.Tech;
  f.techID = s.TechID;
  f.computer = s.Computer;
  f.user = s.User;
  f.endReason = s.EndReason;
  f.inputs = s.inputs;
  f.retentionDays = s.RetentionDays;
  f.unattended = s.unattended;
  f.record = s.Record;
  std::shared_future<std::string> start;
  {
    std::lock_guard lock(mu_);
    auto it = started_.find(s.ID);
    if (it != started_.end()) start = it->second;
  }
  const std::string sid = s.ID;
  // The session's last pictures are queued on the hub's task thread, not on ours: the end
  // closes the recording only after the hub has written what it was handed before the end,
  // or the last picture would be refused as arriving after it. Those pictures may still wait
  // for the start record, so its signal stays findable until they are written. A hub that has
  // stopped drops the promise, which ends the wait at once.
  auto pictures = std::make_shared<std::promise<void>>();
  std::shared_future<void> written = pictures->get_future().share();
  hub_.post([pictures] { pictures->set_value(); });
  post([this, &app, f = std::move(f), start, sid, written]() mutable {
    rcHub& hub = hub_;
    // Not bounded: the hub's thread runs every task it was handed, and the pictures ahead of
    // the signal wait only for start records queued on this thread before this end.
    written.wait();
    {
      std::lock_guard lock(mu_);
      started_.erase(sid);
    }
    if (start.valid()) {
      f.auditID = start.get();
    } else {
      std::lock_guard lock(hub.mu);
      auto it = hub.sessions.find(sid);
      if (it != hub.sessions.end()) f.auditID = it->second->auditID;
    }
    writeEnd(app, recordings_, f);
  });
}

void rcAuditor::rcRecord(App&, const std::string& sid, const std::string& auditID,
                         const std::string& picture, const Time& at) {
  // Timed by its arrival: the wait for the start record must not bring two pictures closer.
  recordings_.record(auditID.empty() ? auditIDOf(sid) : auditID, picture, at);
}

std::string rcAuditor::auditIDOf(const std::string& sid) {
  std::shared_future<std::string> start;
  {
    std::lock_guard lock(mu_);
    auto it = started_.find(sid);
    if (it != started_.end()) start = it->second;
  }
  // However slow the store, the picture waits for the start record rather than being lost:
  // the start record was queued on the auditor's thread before the session's first picture,
  // and the auditor runs every task it was handed before it stops (a dropped task breaks the
  // promise, which ends the wait too).
  if (start.valid()) return start.get();
  // The session's end was written meanwhile: its start record set the id on the session.
  std::lock_guard lock(hub_.mu);
  auto it = hub_.sessions.find(sid);
  return it == hub_.sessions.end() ? "" : it->second->auditID;
}

void hDownloadHelper(App& app, ResponseWriter& w, Request& r) {
  const std::string os = r.query("os");
  if (os == "mac" ||
      (os.empty() && r.header("User-Agent").find("Macintosh") != std::string::npos)) {
    return serveMacHelper(app, w, r);
  }
  std::string exe;
  try {
    exe = selfExeBytes();
  } catch (const std::exception& e) {
    // The answer stays the administrator's hint; the portal shows its user words of its own,
    // and the log keeps the cause for whoever looks after the server.
    logf("Fernwartung: Hilfe-Programm nicht verfügbar: {}", e.what());
    return httpError(w,
                     "Hilfe-Programm auf dem Server nicht vorhanden (Pelkar.exe neben den "
                     "Server legen)",
                     404);
  }
  const std::string scheme = r.tls() || r.header("X-Forwarded-Proto") == "https" ? "https" : "http";
  const std::string config = Json{{"mode", "hilfe"}, {"server", scheme + "://" + r.host()}}.dump();
  std::string body(stripOverlay(exe));
  body += overlay(config);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"Pelkar-Fernwartung.exe\"");
  w.write(body);
}

}  // namespace pelkar
