#include <chrono>
#include <memory>
#include <string>

#include "auth/netguard.h"
#include "server/access.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr auto kDeniedEvery = std::chrono::hours(1);
// Past this many remembered addresses, those older than an hour are forgotten (they would
// be put on record again anyway).
constexpr size_t kDeniedKeep = 10000;

// True when the refusal of `ip` at `now` is to be put on record.
bool noteDenied(AccessGuards& g, const std::string& ip, const Time& now) {
  std::lock_guard lock(g.deniedMu);
  auto it = g.denied.find(ip);
  if (it != g.denied.end() && since(it->second, now) <= kDeniedEvery) return false;
  if (g.denied.size() >= kDeniedKeep) {
    std::erase_if(g.denied, [&](const auto& e) { return since(e.second, now) > kDeniedEvery; });
  }
  g.denied[ip] = now;
  return true;
}

}  // namespace

Handler guardNetwork(App& app, Handler next) {
  return [&app, next = std::move(next)](ResponseWriter& w, Request& r) {
    AccessGuards& g = accessGuards(app);
    // The published settings, not a transaction: every request passes here, and none may
    // queue behind a writer for one setting.
    auto settings = app.store().settings();
    std::string ip = clientIP(r);
    // The verdict depends on the settings and the address alone, and a connection sends
    // request after request from one address: each thread keeps its last verdict, so that
    // requests do not meet on the guard's lock. Holding the settings keeps their address
    // from being reused by newer ones.
    struct Verdict {
      const AccessGuards* guards = nullptr;
      std::shared_ptr<const TextMap<Json>> settings;
      std::string ip;
      bool allowed = false;
    };
    thread_local Verdict last;
    if (last.guards != &g || last.settings != settings || last.ip != ip) {
      g.net.compile(settingStr(*settings, "allowedNetworks", kDefaultNetSpec));
      last.allowed = g.net.allowed(ip);
      last.guards = &g;
      last.settings = std::move(settings);
      last.ip = ip;
    }
    if (last.allowed) {
      next(w, r);
      return;
    }
    if (noteDenied(g, ip, app.store().now())) {
      SecEvent e;
      e.IP = ip;
      e.Event = "net.denied";
      e.Detail = r.method() + " " + r.path();
      e.OK = false;
      g.log.add(std::move(e));
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(403);
    w.write("Zugriff aus diesem Netz nicht erlaubt\n");
  };
}

}  // namespace pelkar
