// What the monitors, groups and overrides mean for one computer.
#include <algorithm>

#include "agent/health.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The group's rule; an empty list means the group has only its named members.
std::vector<Criterion> groupCriteria(const Obj& group) {
  auto it = group.P.find("criteria");
  return it == group.P.end() ? std::vector<Criterion>{} : criteriaFromAny(it->second);
}

}  // namespace

std::set<std::string> groupMembers(const Tx& tx, const Obj& group) {
  std::set<std::string> out;
  if (auto it = group.Rel.find("members"); it != group.Rel.end()) {
    out.insert(it->second.begin(), it->second.end());
  }
  const std::vector<Criterion> cs = groupCriteria(group);
  if (cs.empty()) return out;
  for (const Obj* o : queryObjects(tx, group.S("targetClass"), cs, evalCtxFor(tx))) {
    out.insert(o->ID);
  }
  return out;
}

// Asks the group's rule about this one object: every report evaluates several monitors and
// overrides, and listing all members for each would walk the whole document each time.
bool inGroup(const Tx& tx, std::string_view groupID, std::string_view objectID) {
  if (groupID.empty()) return false;
  const Obj* g = tx.Get(groupID);
  if (!g || g->Deleted) return false;
  if (auto it = g->Rel.find("members"); it != g->Rel.end()) {
    if (std::find(it->second.begin(), it->second.end(), objectID) != it->second.end()) return true;
  }
  const std::vector<Criterion> cs = groupCriteria(*g);
  if (cs.empty()) return false;
  const Obj* o = tx.Get(objectID);
  return o && !o->Deleted && classMatches(o->Class, g->S("targetClass")) &&
         matchAll(*o, cs, evalCtxFor(tx));
}

effMon effective(const Tx& tx, const Obj& monitor, const Obj& computer) {
  effMon e;
  e.enabled = monitor.B("enabled");
  e.warn = monitor.I("warn");
  e.crit = monitor.I("crit");
  e.alertOn = monitor.S("generateAlert");
  if (const std::string g = monitor.R1("group"); !g.empty() && !inGroup(tx, g, computer.ID)) {
    e.enabled = false;
  }
  const Obj* groupOv = nullptr;
  const Obj* computerOv = nullptr;
  for (const Obj* ov : tx.Referrers("Override", "monitor", monitor.ID)) {
    if (ov->R1("monitor") != monitor.ID) continue;
    const std::string pc = ov->R1("computer");
    if (pc == computer.ID) {
      computerOv = ov;
    } else if (pc.empty()) {
      if (const std::string g = ov->R1("group"); !g.empty() && inGroup(tx, g, computer.ID)) {
        groupOv = ov;
      }
    }
  }
  for (const Obj* ov : {groupOv, computerOv}) {
    if (!ov) continue;
    e.override = true;
    const std::string en = ov->S("enabled");
    if (en == "true") e.enabled = true;
    if (en == "false") e.enabled = false;
    if (const int64_t w = ov->I("warn"); w > 0) e.warn = w;
    if (const int64_t c = ov->I("crit"); c > 0) e.crit = c;
    if (const std::string a = ov->S("generateAlert"); !a.empty()) e.alertOn = a;
  }
  return e;
}

std::vector<std::string> watchedServices(const Tx& tx, const Obj& computer) {
  std::vector<std::string> out;
  for (const Obj* m : tx.Live("Monitor")) {
    if (m->S("target") != "service") continue;
    const std::string name = m->S("serviceName");
    if (name.empty() || !effective(tx, *m, computer).enabled) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

}  // namespace pelkar
