/*
 * Moves each demo computer's load on by a small step and feeds it through the same ingest as a
 * real report. Control runs from simulate, which opens the write transaction and logs exceptions,
 * to simulateTx, which picks the computers, steps their latest sample and has simReport build the
 * report. The random numbers come from the caller's draw, so a fixed sequence gives a repeatable
 * step.
 */
#include "demo/simulate.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

std::string asText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A missing key or a non-object gives a shared null, so lookups need no checks. Otherwise the
// reference points into m, which must outlive it.
const Json& member(const Json& m, const char* key) {
  static const Json kNull;
  if (!m.is_object()) return kNull;
  auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

// Negative numbers become 0 first, because converting them to an unsigned type is undefined.
uint64_t bytes(const Json& v) {
  const double d = toF(v);
  return d > 0 ? uint64_t(d) : 0;
}

}  // namespace

double clampF(double v, double lo, double hi) {
  return std::max(lo, std::min(hi, v));
}

double toF(const Json& v) {
  return v.is_number() ? v.get<double>() : 0;
}

// A draw of 0.5 changes nothing; cpu 50 with r1 0.75 gives 50 + 0.25 * 6 = 51.5.
SimLoad simStep(double cpu, double mem, double r1, double r2) {
  return {clampF(cpu + (r1 - 0.5) * 6, 1, 100), clampF(mem + (r2 - 0.5) * 2, 5, 99)};
}

reportReq simReport(const Obj& pc, double cpu, double mem) {
  reportReq rep;
  rep.hostname = pc.S("displayName");
  rep.os = pc.S("os");
  rep.ip = pc.S("ipAddress");
  rep.version = "2.3.0";
  rep.cpu = cpu;
  rep.mem = mem;
  auto inv = pc.P.find("inv");
  if (inv == pc.P.end() || !inv->second.is_object()) return rep;
  if (const Json& disks = member(inv->second, "disks"); disks.is_array()) {
    for (const Json& d : disks) {
      rep.disks.push_back(Disk{asText(member(d, "mount")), bytes(member(d, "total")),
                               bytes(member(d, "free")), toF(member(d, "pct"))});
    }
  }
  if (const Json& services = member(inv->second, "services"); services.is_array()) {
    // A stored empty array reports an empty service list; without an array the list stays unset.
    rep.services.emplace();
    for (const Json& s : services) {
      rep.services->push_back(Service{asText(member(s, "name")), asText(member(s, "display")),
                                      asText(member(s, "status"))});
    }
  }
  return rep;
}

void simulateTx(const AgentMonitoring& mon, Tx& tx, const Time& now,
                const std::function<double()>& draw) {
  // The ids are collected first, so the scan over live objects has ended before Mut and ingest
  // change them.
  std::vector<std::string> ids;
  for (const Obj* pc : tx.Live("WindowsComputer")) {
    if (pc->B("demoSim") && pc->S("agentState") == "managed") ids.push_back(pc->ID);
  }
  for (const std::string& id : ids) {
    auto perf = tx.D().Perf.find(id);
    if (perf == tx.D().Perf.end() || perf->second.empty()) continue;
    const PerfSample& last = perf->second.back();
    // Separate declarators fix the order of the two draws; as call arguments it would be
    // unspecified.
    const double r1 = draw(), r2 = draw();
    const SimLoad load =
        simStep(last.metric("cpu").value_or(0), last.metric("mem").value_or(0), r1, r2);
    Obj* pc = tx.Mut(id);
    const reportReq rep = simReport(*pc, load.cpu, load.mem);
    pc->SetT("lastHeartbeat", now);
    ingest(mon, tx, *pc, rep, now);
  }
}

void simulate(App& app, const std::function<double()>& draw) {
  try {
    const AgentMonitoring& mon = agentState(app).monitoring;
    app.store().Write([&](Tx& tx) { simulateTx(mon, tx, Time::now().utc(), draw); });
  } catch (const std::exception& e) {
    logf("Demo-Simulation: {}", e.what());
  }
}

}  // namespace pelkar
