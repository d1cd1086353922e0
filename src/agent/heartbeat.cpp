// The heartbeat watch, maintenance windows and the health reset.
#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/health.h"
#include "model/history.h"
#include "model/local_time.h"
#include "server/settings.h"
#include "store/store.h"
#include "store/write_slices.h"

namespace pelkar {
namespace {

constexpr std::string_view kHeartbeatKey = "mon.heartbeat|";

// A value of 0 or less counts as unset: the settings page stores 0 for an empty field, and a
// zero allowance would keep every managed computer critical.
int64_t positiveSetting(const Tx& tx, std::string_view key, int64_t def) {
  const int64_t v = tx.SettingInt(key, def);
  return v > 0 ? v : def;
}

std::string stateOf(const Json& mstate, std::string_view key) {
  auto it = mstate.find(key);
  return it != mstate.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json mstateOf(const Obj& pc) {
  auto it = pc.P.find("mstate");
  return it != pc.P.end() && it->second.is_object() ? it->second : Json::object();
}

bool holdsText(const Obj& o, std::string_view key, std::string_view text) {
  auto it = o.P.find(key);
  return it != o.P.end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == text;
}

// What a pass of heartbeatJob does to one computer, decided on the computer as it stands, so
// that a computer with nothing to do is never taken for changing: most passes change nothing
// on most computers, and the pass then copies none into its transaction.
struct HeartbeatStep {
  Time last;     // its last heartbeat, else when it was enrolled
  bool expired;  // its maintenance ran out
  bool stopped;  // its heartbeat is overdue: it goes critical and offline
  bool resumed;  // its heartbeat came back: it goes healthy and online
};

HeartbeatStep heartbeatStep(const Obj& pc, const Time& now, int64_t allowed, bool watching) {
  HeartbeatStep step{};
  step.last = pc.T("lastHeartbeat");
  if (step.last.isZero()) step.last = pc.Created;
  const Time until = pc.T("maintenanceUntil");
  step.expired = !until.isZero() && now > until;
  const bool inMaintenance = !until.isZero() && !step.expired;
  const bool overdue = now.sec - step.last.sec > allowed ||
                       (now.sec - step.last.sec == allowed && now.nsec > step.last.nsec);
  auto m = pc.P.find("mstate");
  const bool critical =
      m != pc.P.end() && m->second.is_object() && stateOf(m->second, kHeartbeatKey) == "critical";
  step.stopped = overdue && !inMaintenance && watching && !critical;
  step.resumed = !overdue && critical;
  return step;
}

// Whether the step leaves the computer as it is: nothing happens to it, and what follows from
// its state (its monitor states, online state, first-seen time and health) is written already.
bool settled(const HeartbeatStep& step, const Obj& pc, const Time& now) {
  if (step.expired || step.stopped || step.resumed) return false;
  auto m = pc.P.find("mstate");
  if (m == pc.P.end() || !m->second.is_object()) return false;
  const bool offline = pc.B("offline");
  if (!holdsText(pc, "onlineState", offline ? "offline" : "online")) return false;
  if (!offline && pc.T("lastSeen").isZero()) return false;
  return holdsText(pc, "health", healthOf(pc, now));
}

}  // namespace

std::string localDateTime(const Time& t) {
  return date::format("%d.%m.%Y %H:%M:%S", toLocal(t));
}

namespace {

// What the pass reads of the settings and the heartbeat monitor, in the transaction at hand.
struct Watch {
  int64_t missed = 0, allowed = 0;
  const Obj* monitor = nullptr;
  bool watching = false;
};

Watch watchOf(const Tx& tx) {
  Watch w;
  // The settings page bounds both; a value stored before it did still gives a sound limit.
  const int64_t interval =
      std::min(positiveSetting(tx, "heartbeatInterval", 60), kHeartbeatIntervalMax);
  w.missed = std::min(positiveSetting(tx, "heartbeatMissed", 3), kHeartbeatMissedMax);
  w.allowed = interval * w.missed;
  w.monitor = tx.Get("mon.heartbeat");
  if (w.monitor && w.monitor->Deleted) w.monitor = nullptr;
  w.watching = w.monitor && w.monitor->B("enabled");
  return w;
}

// Whether the pass changes the computer.
bool due(const Obj& c, const Watch& w, const Time& now) {
  return !c.Deleted && holdsText(c, "agentState", "managed") &&
         !settled(heartbeatStep(c, now, w.allowed, w.watching), c, now);
}

void stepComputer(Tx& tx, const Obj& c, const Watch& w, const Time& now) {
  const HeartbeatStep step = heartbeatStep(c, now, w.allowed, w.watching);
  Obj* pc = tx.Mut(&c);
  if (step.expired) {
    pc->P["maintenanceUntil"] = nullptr;
    pc->P["maintenanceReason"] = "";
    addHist(tx, *pc, systemActor, "Wartungsmodus beendet (abgelaufen)", {});
  }
  Json mstate = mstateOf(*pc);
  if (step.stopped) {
    mstate[std::string(kHeartbeatKey)] = "critical";
    pc->P["offline"] = true;
    pc->P["onlineState"] = "offline";
    addStateEvent(tx, pc->ID, now, "mon.heartbeat", "", "healthy", "critical",
                  "Kein Heartbeat seit " + localDateTime(step.last));
    raiseAlert(tx, *pc, *w.monitor, kHeartbeatKey, "", "critical",
               fmt::format("Der Integritätsdienst auf {} hat seit {} Intervallen keinen "
                           "Heartbeat gesendet.",
                           pc->S("displayName"), w.missed),
               now);
  } else if (step.resumed) {
    mstate[std::string(kHeartbeatKey)] = "healthy";
    pc->P["offline"] = false;
    pc->P["onlineState"] = "online";
    addStateEvent(tx, pc->ID, now, "mon.heartbeat", "", "critical", "healthy",
                  "Heartbeat empfangen");
    closeAlertsForKey(tx, *pc, kHeartbeatKey, now);
  }
  pc->P["mstate"] = std::move(mstate);
  if (pc->B("offline")) {
    pc->P["onlineState"] = "offline";
  } else {
    pc->P["onlineState"] = "online";
    if (pc->T("lastSeen").isZero()) {
      const Time hb = pc->T("lastHeartbeat");
      pc->SetT("lastSeen", hb.isZero() ? now : hb);
    }
  }
  rollup(tx, *pc, now);
}

// Counters of computers purged for good go with them.
void forgetPurged(Health& h, const Tx& tx) {
  std::lock_guard lock(h.instMu);
  std::erase_if(h.inst, [&](const auto& kv) {
    return tx.Get(std::string_view(kv.first).substr(0, kv.first.find('|'))) == nullptr;
  });
}

}  // namespace

void heartbeatJob(Health& h, Tx& tx, const Time& now) {
  const Watch w = watchOf(tx);
  for (const Obj* c : tx.Live("WindowsComputer")) {
    if (due(*c, w, now)) stepComputer(tx, *c, w, now);
  }
  forgetPurged(h, tx);
}

void heartbeatPass(Health& h, Store& store, const Time& now,
                   const std::function<void()>& afterLook) {
  std::vector<std::string> ids;
  store.Read([&](const Tx& tx) {
    const Watch w = watchOf(tx);
    for (const Obj* c : tx.Live("WindowsComputer")) {
      if (due(*c, w, now)) ids.push_back(c->ID);
    }
    forgetPurged(h, tx);
  });
  if (afterLook) afterLook();
  // Each computer is decided again as its write finds it.
  Watch w;
  writeInSlices(
      store, ids.size(), [&](Tx& tx) { w = watchOf(tx); },
      [&](Tx& tx, size_t i) {
        const Obj* c = tx.Get(ids[i]);
        if (c && due(*c, w, now)) stepComputer(tx, *c, w, now);
      });
}

void setMaintenance(Health& h, Tx& tx, const Obj& computer, const Time& until,
                    std::string_view category, std::string_view reason, const Actor& actor) {
  const Time now = tx.now();
  Obj* pc = tx.Mut(&computer);
  if (until.isZero() || until < now) {
    pc->P["maintenanceUntil"] = nullptr;
    pc->P["maintenanceReason"] = "";
    pc->P["maintenanceCategory"] = "";
    addHist(tx, *pc, actor, "Wartungsmodus beendet", {});
    forgetInstances(h, pc->ID);
    pc->P["mstate"] = Json::object();
    rollup(tx, *pc, now);
    return;
  }
  pc->SetT("maintenanceUntil", until);
  pc->P["maintenanceReason"] = std::string(reason);
  pc->P["maintenanceCategory"] = std::string(category);
  pc->P["health"] = "maintenance";
  addHist(tx, *pc, actor,
          fmt::format("Wartungsmodus bis {}: {}", date::format("%d.%m.%Y %H:%M", toLocal(until)),
                      reason),
          {});
}

void resetHealth(Health& h, Tx& tx, const Obj& computer, const Actor& actor) {
  const Time now = tx.now();
  Obj* pc = tx.Mut(&computer);
  const Json mstate = mstateOf(*pc);
  for (const auto& [key, st] : mstate.items()) {
    const std::string s = st.is_string() ? st.get<std::string>() : "";
    if (s != "critical" && s != "warning") continue;
    const size_t cut = key.find('|');
    const std::string monitor = key.substr(0, cut);
    const std::string target = cut == std::string::npos ? "" : key.substr(cut + 1);
    addStateEvent(tx, pc->ID, now, monitor, target, s, "healthy",
                  "Integrität zurückgesetzt durch " + actor.Name);
    closeAlertsForKey(tx, *pc, key, now);
  }
  forgetInstances(h, pc->ID);
  pc->P["mstate"] = Json::object();
  rollup(tx, *pc, now);
  addHist(tx, *pc, actor, "Integrität zurückgesetzt", {});
}

}  // namespace pelkar
