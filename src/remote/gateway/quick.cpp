#include "remote/gateway/quick.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "platform/executable.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/devices.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state.h"
#include "remote/macos/universal.h"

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

namespace {

constexpr size_t kMaxQuick = 200;
constexpr size_t kMaxQuickPerIP = 5;
constexpr std::string_view kNoCode =
    "Kein Gerät mit diesem Code. Der Code gilt, solange das Schnellhilfe-Programm beim Anrufer "
    "läuft (plus 30 Minuten).";

struct QuickBody {
  std::string hostname, os, user, version, pubKey;
};

std::optional<QuickBody> decodeQuick(const Request& r) {
  QuickBody b;
  if (!readTextBody(r,
                    {{"hostname", &b.hostname},
                     {"os", &b.os},
                     {"user", &b.user},
                     {"version", &b.version},
                     {"pubKey", &b.pubKey}},
                    false)) {
    return std::nullopt;
  }
  return b;
}

// The program file or nothing when it is not configured or cannot be read.
std::optional<std::string> programBytes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    return readFile(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string quickConfig(const rgw& g, const Request& r) {
  return mustJSON(Json{{"mode", "schnellhilfe"}, {"server", quickServerURL(g, r)}});
}

}  // namespace

std::string quickCodeLocked(const rgw& g) {
  return quickCodeLocked(g, [] {
    const std::string b = randomBytes(4);
    return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
           uint32_t(uint8_t(b[2])) << 8 | uint32_t(uint8_t(b[3]));
  });
}

std::string quickCodeLocked(const rgw& g, const std::function<uint32_t()>& draw) {
  std::unordered_set<std::string> used;
  for (const auto& [id, d] : g.devices) {
    if (d->Quick) used.insert(d->Code);
  }
  for (;;) {
    std::string code = fmt::format("{:06d}", draw() % 1000000);
    if (code[0] != '0' && !used.count(code)) return code;
  }
}

std::string quickServerURL(const rgw& g, const Request& r) {
  if (!g.publicURL.empty()) return g.publicURL;
  std::string peer;
  try {
    peer = splitHostPort(r.remoteAddr()).first;
  } catch (const std::exception&) {
  }
  const bool https = r.tls() || (r.header("X-Forwarded-Proto") == "https" &&
                                 rgwProxyTrusted(peer, g.trustedProxies));
  return (https ? "https://" : "http://") + r.host();
}

void hQuickStart(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  const Time now = g.now();
  if (g.api.tooManyFails(ip, now)) {
    return jsonOut(w, 429, Json{{"error", "zu viele Fehlversuche"}});
  }
  if (lockFor(g, "*")) {
    return jsonOut(
        w, 423,
        Json{{"error", "Not-Aus aktiv – derzeit keine Fernwartung möglich"}, {"code", "lockdown"}});
  }
  const std::optional<QuickBody> body = decodeQuick(r);
  if (!body) return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});
  const std::optional<std::string> key = base64Decode(body->pubKey);
  const std::string hostname = deviceText(body->hostname, 80);
  if (!key || key->size() != 32 || hostname.empty()) {
    g.api.fail(ip, now);
    return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});
  }

  auto d = std::make_shared<rgwDevice>();
  {
    std::lock_guard lock(g.mu);
    size_t all = 0, fromIP = 0;
    for (const auto& [id, o] : g.devices) {
      if (!quickValidLocked(g, o.get())) continue;
      ++all;
      if (o->QuickIP == ip) ++fromIP;
    }
    if (all >= kMaxQuick || fromIP >= kMaxQuickPerIP) {
      g.api.fail(ip, now);
      return jsonOut(w, 429,
                     Json{{"error", "zu viele Schnellhilfen – bitte später erneut versuchen"}});
    }
    d->ID = randHexN(12);
    d->Quick = true;
    d->Code = quickCodeLocked(g);
    d->QuickIP = ip;
    d->Hostname = hostname;
    d->OS = deviceText(body->os, 120);
    d->User = deviceText(body->user, 80);
    d->Version = deviceText(body->version, 30);
    d->PubKey = body->pubKey;
    d->Enrolled = d->LastSeen = now;
    g.devices[d->ID] = d;
    g.saveLocked();
  }
  gwLog(g, "quick.created", "Schnellhilfe " + d->Hostname + " (" + d->ID + ") von " + ip);
  jsonOut(w, 200, Json{{"deviceId", d->ID}, {"code", d->Code}, {"ttlMin", 30}});
}

void hQuickLookup(rgw& g, ResponseWriter& w, Request& r, const std::string&) {
  const std::string raw = r.pathValue("code");
  std::string code;
  for (char c : trimSpace(raw)) {
    if (c != ' ') code += c;
  }
  if (code.size() == 6) {
    std::lock_guard lock(g.mu);
    const rgwDevice* found = nullptr;
    size_t n = 0;
    for (const auto& [id, d] : g.devices) {
      if (d->Quick && d->Code == code && quickValidLocked(g, d.get())) {
        found = d.get();
        ++n;
      }
    }
    // Two valid callers under one code: answering either could connect the technician to
    // the wrong one.
    if (n == 1) {
      Json view = deviceViewLocked(g, *found);
      view["quick"] = true;
      return jsonOut(w, 200, Json{{"device", view}});
    }
  }
  jsonOut(w, 404, Json{{"error", kNoCode}});
}

void hQuickDownload(rgw& g, ResponseWriter& w, Request& r) {
  const std::optional<std::string> exe = programBytes(g.agentExe);
  if (!exe) return notFound(w);
  std::string out(stripOverlay(*exe));
  out += overlay(quickConfig(g, r));
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Disposition", "attachment; filename=\"TOLVI-Schnellhilfe.exe\"");
  w.writeHeader(200);
  w.write(out);
}

void hQuickDownloadMac(rgw& g, ResponseWriter& w, Request& r) {
  const std::optional<std::string> exe = programBytes(g.agentMac);
  if (!exe) return notFound(w);
  std::string zip;
  try {
    zip = macAppZipCfg(*exe, {{"mode", "schnellhilfe"}, {"server", quickServerURL(g, r)}});
  } catch (const std::exception& e) {
    return httpError(w, e.what(), 500);
  }
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=\"TOLVI-Schnellhilfe-Mac.zip\"");
  w.writeHeader(200);
  w.write(zip);
}

}  // namespace pelkar
