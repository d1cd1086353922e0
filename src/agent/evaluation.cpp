// A report's evaluation: every effective monitor against the newest sample and the reported
// services, debounced into confirmed states, and the health that rolls up from them.
#include <fmt/format.h>

#include <utility>

#include "agent/health.h"
#include "base/text.h"
#include "store/store.h"

namespace pelkar {
namespace {

bool inMaintenance(const Obj& pc, const Time& now) {
  const Time until = pc.T("maintenanceUntil");
  return !until.isZero() && now < until;
}

std::string textOf(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The value as a report shows it; a missing value reads "<nil>".
std::string plainValue(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// An unset threshold (0 or less) is never reached, except where lower is worse: a cleared
// field must not turn every computer critical.
std::string thresholdState(std::string_view op, double v, const effMon& e) {
  if (op == "<") {
    if (v < double(e.crit)) return "critical";
    if (v < double(e.warn)) return "warning";
    return "healthy";
  }
  if (e.crit > 0 && v >= double(e.crit)) return "critical";
  if (e.warn > 0 && v >= double(e.warn)) return "warning";
  return "healthy";
}

struct Result {
  std::string target, state, context;
};

void transition(Health& h, Tx& tx, const Obj& pc, const Obj& monitor, const effMon& e,
                const std::string& key, std::string_view target, const std::string& state,
                std::string_view context, Json& mstate, const Time& now) {
  const int64_t need = std::max<int64_t>(1, monitor.I("samples"));
  std::string old;
  {
    std::lock_guard lock(h.instMu);
    auto [it, made] = h.inst.try_emplace(pc.ID + "|" + key);
    instState& in = it->second;
    if (made) {
      std::string stored;
      if (auto s = mstate.find(key); s != mstate.end()) stored = textOf(*s);
      in.state = stored.empty() || stored == "disabled" ? "healthy" : stored;
    }
    if (state == in.state) {
      in.pending.clear();
      in.count = 0;
      mstate[key] = in.state;
      return;
    }
    if (state != in.pending) {
      in.pending = state;
      in.count = 0;
    }
    if (++in.count < need) {
      mstate[key] = in.state;
      return;
    }
    old = std::exchange(in.state, state);
    in.pending.clear();
    in.count = 0;
  }
  mstate[key] = state;
  addStateEvent(tx, pc.ID, now, monitor.ID, target, old, state, context);
  if (state == "critical" && !e.alertOn.empty() && e.alertOn != "none") {
    raiseAlert(tx, pc, monitor, key, target, state, context, now);
  } else if (state == "warning" && e.alertOn == "warning") {
    raiseAlert(tx, pc, monitor, key, target, state, context, now);
  } else if (state == "healthy" || (state == "warning" && e.alertOn == "critical")) {
    if (monitor.B("autoResolve")) closeAlertsForKey(tx, pc, key, now);
  }
}

}  // namespace

void addStateEvent(Tx& tx, std::string_view computerID, const Time& at, std::string_view monitor,
                   std::string_view target, std::string_view from, std::string_view to,
                   std::string_view context) {
  Json& list = tx.States()[computerID];
  if (!list.is_array()) list = Json::array();
  Json ev = Json::object();
  ev["at"] = formatRFC3339Nano(at);
  ev["monitor"] = std::string(monitor);
  ev["target"] = std::string(target);
  ev["from"] = std::string(from);
  ev["to"] = std::string(to);
  ev["context"] = std::string(context);
  list.push_back(std::move(ev));
  if (list.size() > kMaxStateEvents) {
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - kMaxStateEvents));
  }
}

void forgetInstances(Health& h, std::string_view computerID) {
  const std::string prefix = std::string(computerID) + "|";
  std::lock_guard lock(h.instMu);
  std::erase_if(h.inst, [&](const auto& kv) { return hasPrefix(kv.first, prefix); });
}

void evaluate(Health& h, Tx& tx, Obj& pc, const Time& now) {
  if (inMaintenance(pc, now)) {
    rollup(tx, pc, now);
    return;
  }
  Json mstate = Json::object();
  if (auto it = pc.P.find("mstate"); it != pc.P.end() && it->second.is_object()) {
    mstate = it->second;
  }
  const Json* services = nullptr;
  if (auto it = pc.P.find("inv"); it != pc.P.end() && it->second.is_object()) {
    if (auto s = it->second.find("services"); s != it->second.end() && s->is_array()) {
      services = &*s;
    }
  }
  const PerfSample* sample = nullptr;
  if (auto it = tx.D().Perf.find(pc.ID); it != tx.D().Perf.end() && !it->second.empty()) {
    if (const PerfSample& last = it->second.back(); last.hasValues()) sample = &last;
  }

  std::set<std::string> seen;
  for (const Obj* m : tx.Live("Monitor")) {
    const effMon e = effective(tx, *m, pc);
    const std::string target = m->S("target");
    const std::string op = m->S("operator");
    std::vector<Result> results;
    if (target == "disk") {
      if (!sample) continue;
      for (const auto& [name, v] : sample->metrics()) {
        if (!hasPrefix(name, "disk:")) continue;
        results.push_back({name.substr(5), thresholdState(op, v, e),
                           fmt::format("Freier Speicherplatz = {:.1f} %", v)});
      }
    } else if (target == "service") {
      const std::string svc = m->S("serviceName");
      if (svc.empty() || !e.enabled) continue;
      // A report without any service says nothing about them (an agent that has not learnt
      // its watch list yet, after a restart); their states stay as they were.
      if (!services || services->empty()) {
        seen.insert(m->ID + "|" + svc);
        continue;
      }
      for (const Json& s : *services) {
        if (!s.is_object()) continue;
        auto n = s.find("name");
        if (n == s.end() || !equalFold(textOf(*n), svc)) continue;
        auto st = s.find("status");
        const Json* status = st == s.end() ? nullptr : &*st;
        const bool running = status && equalFold(textOf(*status), "running");
        results.push_back(
            {svc, running ? "healthy" : "critical", "Dienststatus = " + plainValue(status)});
      }
    } else if (target == "computer") {
      if (!sample) continue;
      const std::string metric = m->S("metric");
      const std::optional<double> v = sample->metric(metric);
      if (!v) continue;
      results.push_back({"", thresholdState(op, *v, e), fmt::format("{} = {:.1f} %", metric, *v)});
    }
    for (const Result& r : results) {
      const std::string key = m->ID + "|" + r.target;
      seen.insert(key);
      if (e.enabled) {
        transition(h, tx, pc, *m, e, key, r.target, r.state, r.context, mstate, now);
      } else {
        mstate[key] = "disabled";
      }
    }
  }

  std::vector<std::string> gone;
  for (const auto& [key, state] : mstate.items()) {
    if (seen.count(key)) continue;
    if (key.substr(0, key.find('|')) == "mon.heartbeat") continue;
    gone.push_back(key);
  }
  for (const std::string& key : gone) {
    const std::string state = textOf(mstate[key]);
    if (state == "critical" || state == "warning") closeAlertsForKey(tx, pc, key, now);
    mstate.erase(key);
  }
  pc.P["mstate"] = std::move(mstate);
  rollup(tx, pc, now);
}

std::string_view healthOf(const Obj& pc, const Time& now) {
  if (inMaintenance(pc, now)) return "maintenance";
  if (pc.S("agentState") != "managed") return "unknown";
  int worst = 0;
  if (auto it = pc.P.find("mstate"); it != pc.P.end() && it->second.is_object()) {
    for (const Json& st : it->second) {
      if (!st.is_string()) continue;
      const std::string& s = st.get_ref<const std::string&>();
      worst = std::max(worst, s == "critical" ? 3 : s == "warning" ? 2 : s == "healthy" ? 1 : 0);
    }
  }
  return worst == 3 ? "critical" : worst == 2 ? "warning" : "healthy";
}

void rollup(Tx&, Obj& pc, const Time& now) {
  pc.P["health"] = std::string(healthOf(pc, now));
}

}  // namespace pelkar
