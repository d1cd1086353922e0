#include "remote/gateway/lockdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/http/websocket.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/gateway/agent_link.h"
#include "remote/gateway/http.h"
#include "remote/gateway/log.h"
#include "remote/gateway/sessions.h"

namespace pelkar {
namespace {

struct LockReq {
  std::string scope, reason, by;
  bool revoke = false;
};

// The request of both routes, trimmed and checked; nothing when it does not hold.
std::optional<LockReq> lockRequest(const std::string& body) {
  Json v;
  try {
    v = parseJson(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  LockReq q;
  if (!readMember(v, "scope", q.scope) || !readMember(v, "reason", q.reason) ||
      !readMember(v, "by", q.by) || !readMember(v, "RevokeTokens", q.revoke)) {
    return std::nullopt;
  }
  q.scope = std::string(trimSpace(q.scope));
  q.reason = std::string(trimSpace(q.reason));
  q.by = std::string(trimSpace(q.by));
  if (q.scope != "*") {
    if (q.scope.empty() || q.scope.size() > 150) return std::nullopt;
    for (unsigned char c : q.scope) {
      if (c < 32 || c == 127) return std::nullopt;
    }
  }
  if (runeCount(q.reason) < 5 || q.by.empty()) return std::nullopt;
  q.by = std::string(cutRunes(q.by, 80));
  q.reason = std::string(cutRunes(q.reason, 300));
  return q;
}

bool covers(std::string_view scope, const std::string& customer) {
  return scope == "*" || scope == customer;
}

Json lockJson(const rgwLock& l) {
  Json j{{"scope", l.Scope},
         {"since", formatRFC3339Nano(l.Since)},
         {"by", l.By},
         {"reason", l.Reason}};
  if (l.Revoked != 0) j["revoked"] = l.Revoked;
  return j;
}

}  // namespace

void hLockdownGet(rgw& g, ResponseWriter& w, Request&, const std::string&) {
  std::vector<rgwLock> list;
  {
    std::lock_guard lock(g.mu);
    if (g.locks) {
      for (const auto& [scope, l] : *g.locks) list.push_back(l);
    }
  }
  if (list.empty()) return jsonOut(w, 200, Json{{"locks", nullptr}});
  std::sort(list.begin(), list.end(),
            [](const rgwLock& a, const rgwLock& b) { return a.Scope < b.Scope; });
  Json out = Json::array();
  for (const rgwLock& l : list) out.push_back(lockJson(l));
  jsonOut(w, 200, Json{{"locks", out}});
}

void hLockdown(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  const std::optional<LockReq> q = lockRequest(body);
  if (!q) {
    return jsonOut(
        w, 400, Json{{"error", "Bereich (Kunde oder *), Grund (mind. 5 Zeichen) und Name fehlen"}});
  }
  rgwLock l{q->scope, g.now(), q->by, q->reason, 0};
  std::vector<std::shared_ptr<rgwSession>> toEnd;
  std::vector<std::shared_ptr<wsConn>> toClose;
  {
    std::lock_guard lock(g.mu);
    if (g.locks) {
      if (auto it = g.locks->find(l.Scope); it != g.locks->end()) {
        l.Since = it->second.Since;
        l.By = it->second.By;
        l.Reason = it->second.Reason;
      }
    }
    for (const auto& [sid, s] : g.sessions) {
      if (s->State != "ended" && covers(l.Scope, s->Customer)) toEnd.push_back(s);
    }
    for (const auto& [id, a] : g.agents) {
      if (a && a->dev && a->ws && covers(l.Scope, a->dev->Customer)) toClose.push_back(a->ws);
    }
    if (q->revoke) {
      for (const auto& [id, d] : g.devices) {
        if (!d->Revoked && covers(l.Scope, d->Customer)) {
          d->Revoked = true;
          ++l.Revoked;
        }
      }
    }
    if (!g.locks) g.locks.emplace();
    (*g.locks)[l.Scope] = l;
    g.saveLocked();
  }
  gwLog(
      g, "lockdown.on",
      fmt::format("Not-Aus {} von {}: {} (Sitzungen beendet {}, Verbindungen getrennt {}, "
                  "Geräte-Token widerrufen {})",
                  lockScopeText(l.Scope), l.By, l.Reason, toEnd.size(), toClose.size(), l.Revoked));
  for (const auto& s : toEnd) endSession(g, s, "not-aus", "Not-Aus: " + l.Reason);
  for (const auto& ws : toClose) {
    try {
      ws->WriteText(R"({"t":"locked"})");
    } catch (const std::exception&) {
      // Closed all the same below.
    }
    ws->Close();
  }
  jsonOut(w, 200,
          Json{{"ok", true},
               {"sessionsEnded", toEnd.size()},
               {"disconnected", toClose.size()},
               {"revoked", l.Revoked},
               {"lock", lockJson(l)}});
}

void hLockdownLift(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  const std::optional<LockReq> q = lockRequest(body);
  if (!q) {
    return jsonOut(w, 400, Json{{"error", "Bereich, Grund (mind. 5 Zeichen) und Name fehlen"}});
  }
  std::optional<rgwLock> found;
  {
    std::lock_guard lock(g.mu);
    if (g.locks) {
      if (auto it = g.locks->find(q->scope); it != g.locks->end()) {
        found = it->second;
        g.locks->erase(it);
        g.saveLocked();
      }
    }
  }
  if (!found) return jsonOut(w, 404, Json{{"error", "Für diesen Bereich besteht kein Not-Aus"}});
  gwLog(g, "lockdown.off",
        fmt::format("Not-Aus {} aufgehoben von {}: {} (seit {}, gesperrt von {})",
                    lockScopeText(found->Scope), q->by, q->reason, formatRFC3339(found->Since),
                    found->By));
  jsonOut(w, 200, Json{{"ok", true}, {"revokedStay", found->Revoked}});
}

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
