#include "remote/gateway/lockdown.h"

#include <chrono>

namespace pelkar {

std::optional<rgwLock> lockForLocked(const rgw& g, const std::string& customer) {
  if (!g.locks) return std::nullopt;
  if (auto it = g.locks->find("*"); it != g.locks->end()) return it->second;
  if (auto it = g.locks->find(customer); it != g.locks->end()) return it->second;
  return std::nullopt;
}

std::optional<rgwLock> lockFor(rgw& g, const std::string& customer) {
  std::lock_guard lock(g.mu);
  return lockForLocked(g, customer);
}

bool lockLogThrottle(rgw& g, const std::string& key, const Time& now) {
  auto it = g.lockSeen.find(key);
  if (it != g.lockSeen.end() && since(it->second, now) <= std::chrono::minutes(10)) return false;
  g.lockSeen[key] = now;
  return true;
}

std::string lockScopeText(std::string_view scope) {
  if (scope == "*") return "GLOBAL";
  return "Kunde " + std::string(scope);
}

}  // namespace pelkar
