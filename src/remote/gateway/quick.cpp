#include "remote/gateway/quick.h"

#include <chrono>

#include "remote/gateway/state.h"

namespace pelkar {

bool quickValidLocked(const rgw& g, const rgwDevice* d) {
  if (!d || !d->Quick || d->Revoked) return false;
  if (g.agents.count(d->ID)) return true;
  return since(d->LastSeen, g.now()) < std::chrono::minutes(30);
}

bool quickPurgeLocked(rgw& g) {
  const Time now = g.now();
  bool removed = false;
  for (auto it = g.devices.begin(); it != g.devices.end();) {
    const rgwDevice& d = *it->second;
    bool drop = d.Quick && !g.agents.count(d.ID) && since(d.LastSeen, now) >= std::chrono::hours(2);
    if (drop) {
      for (const auto& [sid, s] : g.sessions) {
        if (s->Device == d.ID && s->State != "ended") {
          drop = false;
          break;
        }
      }
    }
    if (drop) {
      it = g.devices.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace pelkar
