// The heartbeat watch, maintenance windows and the health reset.
#include <date/date.h>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/health.h"
#include "model/history.h"
#include "model/local_time.h"
#include "store/store.h"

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

bool overdueSince(const Obj& pc, const Time& now, int64_t allowed) {
  Time last = pc.T("lastHeartbeat");
  if (last.isZero()) last = pc.Created;
  return now.sec - last.sec > allowed || (now.sec - last.sec == allowed && now.nsec > last.nsec);
}

// Whether the pass of heartbeatJob would change the computer: its maintenance ran out, its
// heartbeat stopped or came back, or what follows from its state is not written as it
// follows. Most passes change nothing on most computers, and those are left as they are
// rather than taken for changing: the pass then copies no computer into its transaction
// and holds the store for a fraction of the time.
bool passChanges(const Obj& pc, const Time& now, int64_t allowed, bool watching) {
  const Time until = pc.T("maintenanceUntil");
  if (!until.isZero() && now > until) return true;
  auto m = pc.P.find("mstate");
  if (m == pc.P.end() || !m->second.is_object()) return true;
  const bool overdue = overdueSince(pc, now, allowed);
  const bool critical = stateOf(m->second, kHeartbeatKey) == "critical";
  if ((overdue && until.isZero() && watching && !critical) || (!overdue && critical)) return true;
  const bool offline = pc.B("offline");
  if (!holdsText(pc, "onlineState", offline ? "offline" : "online")) return true;
  if (!offline && pc.T("lastSeen").isZero()) return true;
  return !holdsText(pc, "health", healthOf(pc, now));
}

}  // namespace

std::string localDateTime(const Time& t) {
  return date::format("%d.%m.%Y %H:%M:%S", toLocal(t));
}

void heartbeatJob(Health& h, Tx& tx, const Time& now) {
  const int64_t interval = positiveSetting(tx, "heartbeatInterval", 60);
  const int64_t missed = positiveSetting(tx, "heartbeatMissed", 3);
  const Obj* hbMon = tx.Get("mon.heartbeat");
  if (hbMon && hbMon->Deleted) hbMon = nullptr;
  const bool watching = hbMon && hbMon->B("enabled");
  const Actor health{"", std::string(kHealthService)};

  for (const Obj* c : tx.Live("WindowsComputer")) {
    if (!holdsText(*c, "agentState", "managed")) continue;
    if (!passChanges(*c, now, interval * missed, watching)) continue;
    Obj* pc = tx.Mut(c);
    if (const Time until = pc->T("maintenanceUntil"); !until.isZero() && now > until) {
      pc->P["maintenanceUntil"] = nullptr;
      pc->P["maintenanceReason"] = "";
      addHist(tx, *pc, systemActor, "Wartungsmodus beendet (abgelaufen)", {});
    }
    Time last = pc->T("lastHeartbeat");
    if (last.isZero()) last = pc->Created;
    const bool overdue = overdueSince(*pc, now, interval * missed);
    Json mstate = mstateOf(*pc);
    const bool critical = stateOf(mstate, kHeartbeatKey) == "critical";
    const bool inMaintenance = !pc->T("maintenanceUntil").isZero();
    if (overdue && !inMaintenance && watching && !critical) {
      mstate[std::string(kHeartbeatKey)] = "critical";
      pc->P["offline"] = true;
      pc->P["onlineState"] = "offline";
      addStateEvent(tx, pc->ID, now, "mon.heartbeat", "", "healthy", "critical",
                    "Kein Heartbeat seit " + localDateTime(last));
      raiseAlert(tx, *pc, *hbMon, kHeartbeatKey, "", "critical",
                 fmt::format("Der Integritätsdienst auf {} hat seit {} Intervallen keinen "
                             "Heartbeat gesendet.",
                             pc->S("displayName"), missed),
                 now);
    } else if (!overdue && critical) {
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
  std::lock_guard lock(h.instMu);
  std::erase_if(h.inst, [&](const auto& kv) {
    return tx.Get(std::string_view(kv.first).substr(0, kv.first.find('|'))) == nullptr;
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
