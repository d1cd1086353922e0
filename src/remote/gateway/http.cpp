#include "remote/gateway/http.h"

#include <sys/stat.h>

#include <memory>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/http/mux.h"
#include "base/log.h"
#include "base/signed_request.h"
#include "base/text.h"
#include "base/version.h"
#include "gateway_viewer/viewer_files.h"
#include "remote/gateway/agents.h"
#include "remote/gateway/devices.h"
#include "remote/gateway/enroll.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/quick.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "remote/gateway/tls.h"
#include "remote/gateway/update.h"
#include "remote/gateway/viewer.h"
#include "remote/gateway/worker.h"

namespace pelkar {

void serveConfiguredFile(ResponseWriter& w, const Request& r, const std::string& path,
                         std::string_view downloadName) {
  w.header().set("Content-Type", "application/octet-stream");
  try {
    serveFileDownload(w, r, path, downloadName);
  } catch (const Error& e) {
    if (w.status() != 0) return;
    w.header().del("Content-Type");
    w.header().del("Content-Disposition");
    if (e.notFound()) return notFound(w);
    if (e.code() == std::errc::permission_denied ||
        e.code() == std::errc::operation_not_permitted) {
      return httpError(w, "403 Forbidden", 403);
    }
    logf("Download {} fehlgeschlagen: {}", path, e.what());
    httpError(w, "500 Internal Server Error", 500);
  }
}

namespace {

constexpr size_t kGwBodyLimit = 1u << 20;
constexpr size_t kLogTailLines = 300;

constexpr std::string_view kViewerCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::string_view kStartCSP =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void hDownload(rgw& g, ResponseWriter& w, Request& r) {
  if (g.agentExe.empty()) return notFound(w);
  serveConfiguredFile(w, r, g.agentExe, "Pelkar.exe");
}

void hDownloadMsi(rgw& g, ResponseWriter& w, Request& r) {
  if (g.agentMsi.empty()) {
    return jsonOut(
        w, 404,
        Json{{"error", "kein MSI hinterlegt (RC_GW_AGENT_MSI / dist/TOLVI-Fernwartung.msi)"}});
  }
  serveConfiguredFile(w, r, g.agentMsi, "TOLVI-Fernwartung.msi");
}

void hDownloadPkgSigned(rgw& g, ResponseWriter& w, Request& r) {
  if (g.agentPkg.empty()) return notFound(w);
  serveConfiguredFile(w, r, g.agentPkg, "TOLVI-Fernwartung.pkg");
}

std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_size);
}

void addPublic(rgw& g, ServeMux& mux) {
  mux.handle("GET /{$}", [&g](ResponseWriter& w, Request& r) { hStart(g, w, r); });
  mux.handle("GET /healthz", [&g](ResponseWriter& w, Request& r) { hHealth(g, w, r); });
  mux.handle("GET /viewer", rgwStatic("viewer.html", "text/html; charset=utf-8"));
  mux.handle("GET /viewer.js", rgwStatic("viewer.js", "text/javascript; charset=utf-8"));
  mux.handle("GET /viewer.css", rgwStatic("viewer.css", "text/css; charset=utf-8"));
  mux.handle("GET /viewer/{name}", rgwViewerModule());
  mux.handle("GET /download/agent.exe",
             [&g](ResponseWriter& w, Request& r) { hDownload(g, w, r); });
  mux.handle("GET /download/agent.msi",
             [&g](ResponseWriter& w, Request& r) { hDownloadMsi(g, w, r); });
  mux.handle("GET /download/info", [&g](ResponseWriter& w, Request& r) { hDownloadInfo(g, w, r); });
  mux.handle("GET /download/ca.cer", [&g](ResponseWriter& w, Request& r) { hCA(g, w, r); });
  mux.handle("POST /api/enroll", [&g](ResponseWriter& w, Request& r) { hEnroll(g, w, r); });
  const std::pair<std::string_view, void (*)(rgw&, ResponseWriter&, Request&)> ownRoutes[] = {
      {"POST /api/quick", hQuickStart},
      {"GET /download/schnellhilfe.exe", hQuickDownload},
      {"GET /download/schnellhilfe-mac", hQuickDownloadMac},
      {"GET /download/manifest", hManifest},
      {"GET /download/manifest-mac", hManifestMac},
      {"GET /download/agent.pkg", hDownloadMac},
      {"GET /download/agent-mac", hDownloadMac},
  };
  for (const auto& [pattern, fn] : ownRoutes) {
    mux.handle(pattern, [&g, fn](ResponseWriter& w, Request& r) { fn(g, w, r); });
  }
  mux.handle("GET /ws/agent", [&g](ResponseWriter& w, Request& r) { hWsAgent(g, w, r); });
  mux.handle("GET /ws/session", [&g](ResponseWriter& w, Request& r) { hWsWorker(g, w, r); });
  mux.handle("GET /ws/viewer", [&g](ResponseWriter& w, Request& r) { hWsViewer(g, w, r); });
  mux.handle("GET /ws/replay", [&g](ResponseWriter& w, Request& r) { hWsReplay(g, w, r); });
}

void addSigned(rgw& g, ServeMux& mux) {
  auto add = [&](std::string_view pattern, SignedHandler h) {
    mux.handle(pattern, signedRoute(g, std::move(h)));
  };
  add("POST /api/nets",
      [&g](ResponseWriter& w, Request& r, const std::string& body) { hNets(g, w, r, body); });
  add("GET /api/log",
      [&g](ResponseWriter& w, Request& r, const std::string& body) { hLog(g, w, r, body); });
  add("GET /api/download-mac",
      [&g](ResponseWriter& w, Request& r, const std::string&) { hDownloadPkgSigned(g, w, r); });
  add("GET /api/download-msi",
      [&g](ResponseWriter& w, Request& r, const std::string&) { hDownloadMsi(g, w, r); });
  add("GET /api/download-info",
      [&g](ResponseWriter& w, Request& r, const std::string&) { hDownloadInfo(g, w, r); });
  add("GET /api/devices",
      [&g](ResponseWriter& w, Request& r, const std::string& body) { hDevices(g, w, r, body); });
  add("POST /api/devices/match", [&g](ResponseWriter& w, Request& r, const std::string& body) {
    hDevicesMatch(g, w, r, body);
  });
  add("DELETE /api/device/{id}", [&g](ResponseWriter& w, Request& r, const std::string& body) {
    hDeviceDelete(g, w, r, body);
  });
  add("POST /api/revoke-token", [&g](ResponseWriter& w, Request& r, const std::string& body) {
    hRevokeToken(g, w, r, body);
  });
  const std::pair<std::string_view, void (*)(rgw&, ResponseWriter&, Request&, const std::string&)>
      sessionRoutes[] = {
          {"POST /api/session", hSessionCreate},
          {"GET /api/session/{sid}", hSessionGet},
          {"POST /api/session/{sid}/end", hSessionEnd},
          {"POST /api/session/{sid}/ack", hSessionAck},
          {"GET /api/sessions", hSessions},
          {"DELETE /api/recording/{sid}", hRecDelete},
      };
  for (const auto& [pattern, fn] : sessionRoutes) {
    add(pattern,
        [&g, fn](ResponseWriter& w, Request& r, const std::string& body) { fn(g, w, r, body); });
  }
  const std::pair<std::string_view, void (*)(rgw&, ResponseWriter&, Request&, const std::string&)>
      laterRoutes[] = {
          {"GET /api/quick/{code}", hQuickLookup}, {"GET /api/lockdown", hLockdownGet},
          {"POST /api/lockdown", hLockdown},       {"POST /api/lockdown/lift", hLockdownLift},
          {"POST /api/mac-profile", hMacProfile},
      };
  for (const auto& [pattern, fn] : laterRoutes) {
    add(pattern,
        [&g, fn](ResponseWriter& w, Request& r, const std::string& body) { fn(g, w, r, body); });
  }
}

Handler wrap(rgw& g, std::shared_ptr<ServeMux> mux) {
  return secHeaders(guard(g, [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }));
}

std::string htmlPage(const rgw& g) {
  const bool win = !g.agentExe.empty();
  const bool mac = !g.agentMac.empty();
  const bool pkg = !g.agentPkg.empty();
  std::string out = R"(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>TOLVI Fernwartung</title>
<style>
body{margin:0;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;background:#f3f5f8;color:#1d2733;line-height:1.5}
main{max-width:40rem;margin:0 auto;padding:2rem 1rem}
h1{font-size:1.6rem;margin:0 0 1rem}
h2{font-size:1.15rem;margin:0 0 .5rem}
.card{background:#fff;border-radius:10px;box-shadow:0 1px 3px rgba(0,0,0,.12);padding:1.2rem 1.4rem;margin:1rem 0}
.btn{display:inline-block;margin:.4rem .5rem .4rem 0;padding:.55rem 1.1rem;border-radius:6px;text-decoration:none;font-weight:600;background:#1f5fbf;color:#fff}
.btn.sec{background:#e4e9f1;color:#1d2733}
.muted{color:#5f6b7a;font-size:.9rem}
</style>
</head>
<body>
<main>
<h1>TOLVI Fernwartung</h1>
<p>Über diese Seite erhalten Sie die Fernwartung des TOLVI IT-Systemhaus – <strong>nur mit Ihrer Zustimmung</strong>. Vor jeder Sitzung sehen Sie, wer sich verbindet und warum, und Sie können die Fernwartung jederzeit beenden.</p>
<section class="card">
<h2>Schnellhilfe – ohne Installation</h2>
<p>Sie wurden gebeten, eine Fernwartung zu starten? Laden Sie die Schnellhilfe, starten Sie sie (keine Administratorrechte nötig) und nennen Sie Ihrem Ansprechpartner den angezeigten <strong>6-stelligen Code</strong>. Nach dem Schließen bleibt nichts auf Ihrem Gerät zurück.</p>
)";
  if (win)
    out += "<a class=\"btn\" href=\"/download/schnellhilfe.exe\">Schnellhilfe für Windows</a>\n";
  if (mac) {
    out += "<a class=\"btn sec\" href=\"/download/schnellhilfe-mac\">Schnellhilfe für macOS</a>\n";
  }
  out +=
      R"(<p class="muted">Windows zeigt beim ersten Start eventuell „Der Computer wurde durch Windows geschützt“: „Weitere Informationen“ → „Trotzdem ausführen“. macOS: ZIP entpacken, App mit Rechtsklick → „Öffnen“ starten.</p>
</section>
<section class="card">
<h2>Programm für die dauerhafte Installation</h2>
<p>Das Programm wird vom IT-Systemhaus bzw. über Intune eingerichtet. Es verbindet sich ausschließlich ausgehend und verschlüsselt mit diesem Gateway; ohne gültigen Registrierungsschlüssel Ihres Unternehmens ist keine Verbindung möglich.</p>
)";
  if (win) out += "<a class=\"btn\" href=\"/download/agent.exe\">Windows (Pelkar.exe)</a>\n";
  if (pkg) {
    out += "<a class=\"btn sec\" href=\"/download/agent.pkg\">macOS (Installationspaket)</a>\n";
  }
  out +=
      R"(<p class="muted">Prüfsummen: <a href="/download/info">Windows</a> · <a href="/download/info?os=mac">macOS</a></p>
</section>
<section class="card">
<h2>So läuft eine Sitzung</h2>
<ul>
<li>Der Techniker startet die Fernwartung aus Ihrem Ticket.</li>
<li>Am Gerät erscheint ein Fenster mit Name des Technikers, Firma, Grund und Umfang (ansehen oder steuern). Erst nach „Annehmen“ wird ein Bild übertragen.</li>
<li>Während der Sitzung sehen Sie unten rechts „Fernwartung aktiv – Beenden“.</li>
<li>Jede Sitzung wird protokolliert; die Nachweise stehen im Kundenportal.</li>
</ul>
</section>
<p class="muted">TOLVI IT-Systemhaus · Version )";
  out += htmlEscape(kVersion);
  out += "</p>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace

Handler secHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Strict-Transport-Security", "max-age=31536000");
    r.setBodyLimit(kGwBodyLimit);
    next(w, r);
  };
}

bool rgwProxyTrusted(std::string_view addr, const std::vector<IPNet>& trusted) {
  const std::optional<std::vector<uint8_t>> ip = parseIP(addr);
  if (!ip) return false;
  // Without configured proxies only this machine may speak for a client: a device on the
  // LAN could otherwise pick any address it likes and pass every allow-list.
  if (trusted.empty()) return isLoopbackIP(*ip);
  for (const IPNet& n : trusted) {
    if (n.contains(*ip)) return true;
  }
  return false;
}

std::string rgwClientIP(const Request& r, const std::vector<IPNet>& trusted) {
  std::string peer;
  try {
    peer = splitHostPort(r.remoteAddr()).first;
  } catch (const std::exception&) {
  }
  const std::vector<std::string> values = r.headers().values("X-Forwarded-For");
  if (values.empty() || !rgwProxyTrusted(peer, trusted)) return peer;
  // Each proxy appends the address it saw, so the rightmost elements are the trusted ones'
  // and the first element from the right that no trusted proxy wrote is the client's;
  // everything left of it was written by the client itself.
  std::vector<std::string> elements;
  for (const std::string& v : values) {
    for (const std::string& e : split(v, ",")) elements.emplace_back(trimBlanks(e));
  }
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (rgwProxyTrusted(*it, trusted)) continue;
    return parseIP(*it) ? *it : peer;
  }
  return peer;
}

bool rgwViewerPath(std::string_view path) {
  return path == "/viewer" || path == "/viewer.js" || path == "/viewer.css" ||
         path.starts_with("/viewer/") || path == "/ws/viewer" || path == "/ws/replay";
}

void jsonOut(ResponseWriter& w, int status, const Json& v) {
  std::string body;
  try {
    body = toJson(v);
  } catch (const std::exception&) {
    body.clear();
  }
  body += '\n';
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

Handler signedRoute(rgw& g, SignedHandler h) {
  return [&g, h = std::move(h)](ResponseWriter& w, Request& r) {
    const std::string ip = rgwClientIP(r, g.trustedProxies);
    const Time now = Time::now();
    if (g.api.tooManyFails(ip, now)) {
      return jsonOut(w, 429, Json{{"error", "zu viele Fehlversuche"}});
    }
    std::string body;
    try {
      body = r.body();
    } catch (const std::exception&) {
      // What arrived before the failure fails the signature below.
      try {
        body = r.body();
      } catch (const std::exception&) {
      }
    }
    std::string target = r.rawPath();
    if (!r.rawQuery().empty()) target += "?" + r.rawQuery();
    if (g.api.requestOK(r.header(kSignedTsHeader), r.header(kSignedNonceHeader), r.method(), target,
                        body, r.header(kSignedSigHeader), now)) {
      return h(w, r, body);
    }
    g.api.fail(ip, now);
    gwLog(g, "api.denied", r.method() + " " + r.path() + " von " + ip);
    jsonOut(w, 401, Json{{"error", "Signatur ungültig"}});
  };
}

Handler routes(rgw& g) {
  auto mux = std::make_shared<ServeMux>();
  addPublic(g, *mux);
  addSigned(g, *mux);
  return wrap(g, mux);
}

Handler publicRoutes(rgw& g) {
  auto mux = std::make_shared<ServeMux>();
  addPublic(g, *mux);
  return wrap(g, mux);
}

Handler apiRoutes(rgw& g) {
  auto mux = std::make_shared<ServeMux>();
  addSigned(g, *mux);
  mux->handle("GET /healthz", [&g](ResponseWriter& w, Request& r) { hHealth(g, w, r); });
  return wrap(g, mux);
}

void hHealth(rgw& g, ResponseWriter& w, Request&) {
  size_t online = 0;
  {
    std::lock_guard lock(g.mu);
    online = g.agents.size();
  }
  jsonOut(w, 200,
          Json{{"caFingerprint", g.caFP}, {"ok", true}, {"online", online}, {"version", kVersion}});
}

void hStart(rgw& g, ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", std::string(kStartCSP));
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Frame-Options", "DENY");
  w.writeHeader(200);
  w.write(htmlPage(g));
}

void hDownloadInfo(rgw& g, ResponseWriter& w, Request& r) {
  if (r.query("os") == "mac") {
    Json out{{"teamId", g.macTeam}, {"update", !g.agentMac.empty() && !g.updPubB64.empty()}};
    if (!g.agentPkg.empty()) {
      try {
        const std::string sum = sha256FileHex(g.agentPkg);
        if (std::optional<int64_t> size = fileSize(g.agentPkg)) {
          out["sha256"] = sum;
          out["size"] = *size;
        }
      } catch (const std::exception&) {
      }
    }
    if (!out.contains("sha256")) {
      return jsonOut(w, 404, Json{{"error", "kein macOS-Installationspaket hinterlegt"}});
    }
    return jsonOut(w, 200, out);
  }
  if (g.agentExe.empty()) {
    return jsonOut(w, 404, Json{{"error", "kein Installationsprogramm hinterlegt"}});
  }
  std::string bytes;
  try {
    bytes = readFile(g.agentExe);
  } catch (const std::exception&) {
    return jsonOut(w, 404, Json{{"error", "Datei nicht lesbar"}});
  }
  jsonOut(w, 200, Json{{"sha256", sha256Hex(bytes)}, {"size", bytes.size()}});
}

void hLog(rgw& g, ResponseWriter& w, Request&, const std::string&) {
  std::string log;
  try {
    log = g.fs().readFile(g.path("gateway.log"));
  } catch (const std::exception&) {
  }
  jsonOut(w, 200,
          Json{{"lines", rgwLogTail(log, kLogTailLines)}, {"verified", rgwVerifyChain(log)}});
}

namespace {

void serveViewerFile(ResponseWriter& w, const Request& r, std::string_view name,
                     const std::string& contentType) {
  static const std::shared_ptr<const FileSet> files = rcviewerFiles();
  const FileSet::File* f = files->find(name);
  if (!f) return notFound(w);
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Security-Policy", std::string(kViewerCSP));
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Frame-Options", "DENY");
  w.writeHeader(200);
  if (r.method() != "HEAD") w.write(f->data);
}

}  // namespace

Handler rgwStatic(std::string name, std::string contentType) {
  return [name = std::move(name), contentType = std::move(contentType)](
             ResponseWriter& w, Request& r) { serveViewerFile(w, r, name, contentType); };
}

Handler rgwViewerModule() {
  return [](ResponseWriter& w, Request& r) {
    const std::string name = r.pathValue("name");
    if (!name.ends_with(".js") || name.find('/') != std::string::npos) return notFound(w);
    serveViewerFile(w, r, "viewer/" + name, "text/javascript; charset=utf-8");
  };
}

}  // namespace pelkar
