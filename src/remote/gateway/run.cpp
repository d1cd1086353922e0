#include "remote/gateway/run.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "base/version.h"
#include "remote/gateway/http.h"
#include "remote/gateway/log.h"
#include "remote/gateway/sessions.h"
#include "remote/gateway/state.h"
#include "remote/gateway/tls.h"
#include "remote/gateway/update.h"

namespace pelkar {
namespace {

constexpr size_t kMinSecret = 32;
constexpr std::string_view kSecretMissing =
    "Gemeinsames Geheimnis fehlt oder ist kürzer als 32 Zeichen (RC_GW_SECRET oder "
    "--secret-file).";

std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

struct GwConfig {
  std::string listen, data, secretFile, agentExe, agentPkg, agentMsi, agentMac, macTeam, origin,
      tlsCert, tlsKey, tls, tlsNames, updatePub, allowNets, viewerNets, trustedProxies, apiListen,
      publicURL;
};

void defineFlags(FlagSet& fs, GwConfig& c) {
  fs.stringVar(&c.listen, "listen", envOr("RC_GW_LISTEN", "127.0.0.1:8190"),
               "Adresse (Betrieb: nur die VPN-/NetBird-Adresse, z. B. 100.64.0.1:8190; "
               "Umgebungsvariable RC_GW_LISTEN)");
  fs.stringVar(&c.data, "data", envOr("RC_GW_DATA", "./gateway-data"), "Datenordner");
  fs.stringVar(&c.secretFile, "secret-file", "",
               "Datei mit dem gemeinsamen Geheimnis (Znuny ↔ Gateway, mind. 32 Zeichen)");
  fs.stringVar(&c.agentExe, "agent-exe", envOr("RC_GW_AGENT_EXE", ""),
               "Windows-Programm für /download/agent.exe");
  fs.stringVar(&c.agentPkg, "agent-pkg", envOr("RC_GW_AGENT_PKG", ""),
               "macOS-Installationspaket für /download/agent.pkg");
  fs.stringVar(&c.agentMsi, "agent-msi", envOr("RC_GW_AGENT_MSI", ""),
               "Windows-MSI für /download/agent.msi (Intune-Paket)");
  fs.stringVar(&c.agentMac, "agent-mac", envOr("RC_GW_AGENT_MAC", ""),
               "macOS-Programm (universal) für Aktualisierungen");
  fs.stringVar(&c.macTeam, "mac-team-id", envOr("RC_GW_MAC_TEAMID", ""),
               "Apple-Team-ID des Developer-ID-Zertifikats (für die Intune-Profile)");
  fs.stringVar(&c.origin, "origin", envOr("RC_GW_ORIGINS", ""),
               "erlaubte Herkunft(en) des Viewers, kommagetrennt (Znuny-Adresse)");
  fs.stringVar(&c.tlsCert, "tls-cert", "", "eigenes TLS-Zertifikat (PEM)");
  fs.stringVar(&c.tlsKey, "tls-key", "", "TLS-Schlüssel (PEM)");
  fs.stringVar(&c.tls, "tls", envOr("RC_GW_TLS", ""),
               "auto = eigene CA + Serverzertifikat im Datenordner (Betrieb im VPN ohne "
               "öffentliche Domain)");
  fs.stringVar(&c.tlsNames, "tls-names", envOr("RC_GW_TLS_NAMES", ""),
               "Namen/IP-Adressen des Zertifikats (VPN-Adresse des Gateways), kommagetrennt");
  fs.stringVar(&c.updatePub, "update-pub", envOr("RC_GW_UPDATE_PUB", ""),
               "öffentlicher Ed25519-Schlüssel (Base64) für Programmaktualisierungen; leer = "
               "Datei update-signing.pub neben dem Programm");
  fs.stringVar(&c.allowNets, "allow-nets", envOr("RC_GW_ALLOW_NETS", "privat"),
               "zugelassene Netze (CIDR, kommagetrennt; „privat“ = Loopback + RFC1918; „alle“ "
               "nur mit Bedacht)");
  fs.stringVar(&c.viewerNets, "viewer-nets", envOr("RC_GW_VIEWER_NETS", ""),
               "Netze für Viewer und Wiedergabe (Techniker-Browser); leer = wie --allow-nets. "
               "Betrieb mit Geräten aus dem Internet: --allow-nets alle --viewer-nets privat "
               "(NetBird/VPN + Reverse-Proxy)");
  fs.stringVar(&c.trustedProxies, "trusted-proxies", envOr("RC_GW_TRUSTED_PROXIES", ""),
               "Netze, deren X-Forwarded-For gilt (Reverse-Proxy, CIDR, kommagetrennt); leer = "
               "nur Loopback-Absender");
  fs.stringVar(&c.apiListen, "api-listen", envOr("RC_GW_API_LISTEN", ""),
               "interner Port nur für Znuny (signierte /api/*, ohne TLS), z. B. 0.0.0.0:8191; "
               "leer = alles auf --listen");
  fs.stringVar(&c.publicURL, "public-url", envOr("RC_GW_PUBLIC_URL", ""),
               "öffentliche Adresse des Gateways hinter dem Reverse-Proxy (für das "
               "Schnellhilfe-Programm), z. B. https://fernwartung.example.de");
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> splitTrimmed(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : split(text, ",")) {
    std::string_view t = trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

HttpServerOptions listenerOptions(const std::string& address,
                                  const std::vector<IPNet>& trustedProxies) {
  HttpServerOptions o;
  o.listen = address;
  // Long-lived WebSocket links are never cut by these limits: a link taken over leaves
  // them. They bound a header or body that takes too long to arrive, a connection that
  // waits for its next request and an answer its client stops reading.
  o.readHeaderTimeout = std::chrono::seconds(15);
  o.readTimeout = std::chrono::seconds(60);
  o.idleTimeout = std::chrono::seconds(120);
  // A download takes as long as its reader does; only one that stops reading is cut.
  o.writeTimeout = std::chrono::milliseconds(0);
  o.writeStallTimeout = std::chrono::seconds(30);
  o.maxBodyBytes = rgw::kBodyLimit;
  // Every online device holds one request (its agent link) for as long as it is connected,
  // so a cap on running requests would shut out devices and the signed API once that many
  // devices are online.
  o.maxConnections = 0;
  // For the same reason the links do not count per address: the devices of a site come
  // from one address. What each address may hold of the rest (requests being asked and
  // answered, connections not taken over) is capped, so that a few clients cannot hold the
  // whole gateway; behind a trusted proxy by the address it forwards.
  o.takenOverCountsPerClient = false;
  o.maxConnectionsPerClient = 256;
  o.maxRequestsPerClient = 64;
  // The proxies whose X-Forwarded-For the gateway reads elsewhere (rgwProxyTrusted): those
  // named, or without a name this machine alone.
  o.trustedProxies = trustedProxies.empty() ? parseCIDRs("127.0.0.0/8 ::1/128") : trustedProxies;
  return o;
}

int fatal(std::string_view message) {
  logf("{}", message);
  return 1;
}

}  // namespace

int runRemoteGateway(const std::vector<std::string>& args) {
  GwConfig c;
  FlagSet flags("fernwartung-gateway");
  defineFlags(flags, c);
  if (auto code = parseCommandFlags(flags, "fernwartung-gateway", args)) return *code;

  std::vector<IPNet> proxies;
  if (!trimSpace(c.trustedProxies).empty()) {
    try {
      proxies = parseCIDRs(c.trustedProxies);
    } catch (const std::exception& e) {
      return fatal(fmt::format("--trusted-proxies: {}", e.what()));
    }
  }

  // The secret is checked before the data folder is touched.
  std::string secret(trimSpace(envOr("RC_GW_SECRET", "")));
  if (!c.secretFile.empty()) {
    try {
      secret = std::string(trimSpace(readFile(c.secretFile)));
    } catch (const std::exception& e) {
      return fatal(fmt::format("Geheimnis nicht lesbar: {}", e.what()));
    }
  }
  if (secret.size() < kMinSecret) return fatal(kSecretMissing);

  std::unique_ptr<rgw> g;
  try {
    g = newRgw(c.data, std::move(secret));
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  g->trustedProxies = std::move(proxies);
  g->agentExe = c.agentExe;
  g->agentPkg = c.agentPkg;
  g->agentMac = c.agentMac;
  g->macTeam = toUpper(trimSpace(c.macTeam));
  std::string publicURL(trimSpace(c.publicURL));
  while (publicURL.ends_with('/')) publicURL.pop_back();
  g->publicURL = publicURL;
  if (!c.agentMsi.empty() && fileExists(c.agentMsi)) g->agentMsi = c.agentMsi;

  std::string updatePub(trimSpace(c.updatePub));
  if (updatePub.empty() && !c.agentExe.empty()) {
    try {
      updatePub =
          std::string(trimSpace(readFile(joinPath(dirName(c.agentExe), "update-signing.pub"))));
    } catch (const std::exception&) {
      // No key beside the program: updates stay off.
    }
  }
  try {
    setUpdatePub(*g, updatePub);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  checkManifestsAtStart(*g);

  for (std::string& o : splitTrimmed(c.origin)) g->origins.push_back(std::move(o));

  g->nets.compile(c.allowNets);
  if (!trimSpace(c.viewerNets).empty()) {
    g->viewerNets.emplace();
    g->viewerNets->compile(c.viewerNets);
  }

  std::optional<TlsConfig> tls;
  if (c.tls == "auto") {
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    for (std::string& n : splitTrimmed(c.tlsNames)) names.push_back(std::move(n));
    try {
      rgwTLS made = rgwAutoTLS(c.data, names, MasterKeys::fromEnvironment());
      g->caFP = made.caFP;
      tls = std::move(made.server);
    } catch (const std::exception& e) {
      return fatal(e.what());
    }
    std::fputs(
        fmt::format("CA-Fingerabdruck (SHA-256) für Agent und Installationsskript: {}\n", g->caFP)
            .c_str(),
        stdout);
    std::fflush(stdout);
  }
  const bool tlsUsed = c.tls == "auto" || !c.tlsCert.empty();
  // Certificate files given on the command line take the place of the own one.
  if (!c.tlsCert.empty()) tls = TlsConfig::files(c.tlsCert, c.tlsKey);

  // Its first pass runs before any listener is up, so nothing stale is served.
  purgeLoop(*g);

  std::unique_ptr<HttpServer> api;
  if (!c.apiListen.empty()) {
    api = std::make_unique<HttpServer>(apiRoutes(*g),
                                       listenerOptions(c.apiListen, g->trustedProxies));
    try {
      api->start();
    } catch (const std::exception& e) {
      return fatal(e.what());
    }
    logf("Interne API des Gateways hört auf {}", api->address());
  }
  HttpServerOptions mainOptions = listenerOptions(c.listen, g->trustedProxies);
  mainOptions.tls = tls;
  HttpServer server(api ? publicRoutes(*g) : routes(*g), std::move(mainOptions));

  std::string origins;
  for (const std::string& o : g->origins) origins += (origins.empty() ? "" : " ") + o;
  gwLog(*g, "gateway.start",
        fmt::format("{} API={:?} Version {} TLS={} Netze={} Viewer-Netze={:?} Proxys={:?} "
                    "Herkünfte=[{}]",
                    c.listen, c.apiListen, kVersion, tlsUsed, c.allowNets, c.viewerNets,
                    c.trustedProxies, origins));
  try {
    server.start();
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  logf("Fernwartungs-Gateway hört auf {} ({})", server.address(), tlsUsed ? "HTTPS" : "HTTP");
  // The gateway has no shutdown of its own: its state is saved whenever it changes, so the
  // process simply serves until it is ended.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace pelkar
