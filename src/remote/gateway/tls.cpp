#include "remote/gateway/tls.h"

#include <fmt/format.h>

#include <chrono>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/tls_pin.h"
#include "base/x509.h"
#include "remote/gateway/http.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state.h"

namespace pelkar {
namespace {

constexpr auto kDeniedLogEvery = std::chrono::seconds(60);
constexpr auto kGwRenewBefore = std::chrono::hours(24 * 30);
constexpr size_t kDeniedKeep = 4096;

constexpr std::string_view kTlsDir = "tls";
constexpr std::string_view kCaKey = "ca.key";
constexpr std::string_view kCaCert = "ca.cer.pem";
constexpr std::string_view kServerKey = "server.key";
constexpr std::string_view kServerCert = "server.pem";
constexpr std::string_view kNamesFile = "names.txt";

CertSpec caSpec(const Time& now) {
  CertSpec s;
  s.commonName = "TOLVI Fernwartung CA";
  s.organisation = "TOLVI IT-Systemhaus";
  s.notBefore = Time::fromUnix(now.sec - 3600, now.nsec);
  s.notAfter = addCalendarYears(now, 10);
  s.serial = now.unixNanos();
  s.basic = CertSpec::Basic::kCA;
  return s;
}

CertSpec serverSpec(const std::vector<std::string>& names, const Time& now) {
  CertSpec s;
  s.commonName = "TOLVI Fernwartung Gateway";
  s.names = names;
  s.notBefore = Time::fromUnix(now.sec - 3600, now.nsec);
  s.notAfter = addCalendarYears(now, 2);
  s.serial = now.unixNanos();
  return s;
}

// The authority from its two files, or a new one when both are absent.
CertAndKey loadOrMakeCA(FileSystem& fs, const std::string& dir, const MasterKeys& keys,
                        const Time& now) {
  const std::string keyPath = joinPath(dir, kCaKey);
  const std::string certPath = joinPath(dir, kCaCert);
  const bool haveKey = fs.exists(keyPath);
  const bool haveCert = fs.exists(certPath);
  if (!haveKey && !haveCert) {
    CertAndKey ca = makeCert(caSpec(now));
    writeFileAtomic(fs, keyPath, keyProtect(keys, ca.keyDer), 0600);
    writeFileAtomic(fs, certPath, ca.certPem, 0644);
    return ca;
  }
  // Devices pin this authority: replacing it on a passing error would lock them all out,
  // so anything short of both files in order stops the start and leaves them for a look.
  if (!haveKey || !haveCert) {
    throw Error(fmt::format(
        "TLS: {} fehlt (eine neue Zertifizierungsstelle entsteht nur, wenn {} und {} beide fehlen)",
        haveKey ? certPath : keyPath, kCaKey, kCaCert));
  }
  CertAndKey ca;
  try {
    ca.keyDer = keyUnprotect(keys, fs.readFile(keyPath));
    ca.keyPem = ecKeyPemFromDer(ca.keyDer);
  } catch (const std::exception& e) {
    throw Error(fmt::format("TLS: {} unbrauchbar: {}", keyPath, e.what()));
  }
  try {
    std::vector<std::string> certs = pemCertificates(fs.readFile(certPath));
    if (certs.empty() || !certParses(certs.front())) throw Error("kein lesbares Zertifikat");
    ca.certDer = std::move(certs.front());
    ca.certPem = certPemFromDer(ca.certDer);
  } catch (const std::exception& e) {
    throw Error(fmt::format("TLS: {} unbrauchbar: {}", certPath, e.what()));
  }
  if (!certMatchesKey(ca.certDer, ca.keyPem)) {
    throw Error(fmt::format("TLS: {} und {} gehören nicht zusammen", keyPath, certPath));
  }
  return ca;
}

// The stored server pair as it may be reused, else nothing.
std::optional<TlsConfig> storedServerPair(FileSystem& fs, const std::string& dir,
                                          const std::string& joinedNames, const CertAndKey& ca,
                                          const Time& now) {
  try {
    if (fs.readFile(joinPath(dir, kNamesFile)) != joinedNames) return std::nullopt;
    std::string chain = fs.readFile(joinPath(dir, kServerCert));
    std::string key = fs.readFile(joinPath(dir, kServerKey));
    const std::vector<std::string> certs = pemCertificates(chain);
    if (certs.empty() || !certMatchesKey(certs.front(), key)) return std::nullopt;
    const std::optional<Time> until = certNotAfter(certs.front());
    if (!until || since(now, *until) <= kGwRenewBefore) return std::nullopt;
    // A pair of an earlier authority would make every pinned client refuse the gateway.
    if (!certVerifies(certs.front(), {ca.certDer}, now)) return std::nullopt;
    return TlsConfig::pem(std::move(chain), std::move(key));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool custAllowed(rgw& g, const std::string& customer, std::string_view addr) {
  std::string text;
  {
    std::lock_guard lock(g.mu);
    if (auto it = g.custNets.find(customer); it != g.custNets.end()) text = it->second;
  }
  if (trimSpace(text).empty()) return true;
  try {
    const std::optional<std::vector<uint8_t>> ip = parseIP(addr);
    if (!ip) return false;
    for (const IPNet& n : parseCIDRs(text)) {
      if (n.contains(*ip)) return true;
    }
  } catch (const std::exception&) {
    // Stored text that no longer parses refuses every device of the customer.
  }
  return false;
}

Handler guard(rgw& g, Handler next) {
  return [&g, next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::string ip = rgwClientIP(r, g.trustedProxies);
    const allowList& list = g.viewerNets && rgwViewerPath(r.path()) ? *g.viewerNets : g.nets;
    if (list.allowed(ip)) return next(w, r);
    const Time now = Time::now();
    bool log = false;
    {
      std::lock_guard lock(g.mu);
      auto it = g.netDenied.find(ip);
      log = it == g.netDenied.end() || since(it->second, now) > kDeniedLogEvery;
      // Addresses that stopped knocking need not be remembered once their minute is over.
      if (g.netDenied.size() >= kDeniedKeep) {
        std::erase_if(g.netDenied,
                      [&](const auto& e) { return since(e.second, now) > kDeniedLogEvery; });
      }
      g.netDenied[ip] = now;
    }
    if (log) {
      gwLog(g, "net.denied",
            "Zugriff aus nicht zugelassenem Netz: " + ip + " " + r.method() + " " + r.path());
    }
    httpError(w, "Zugriff aus diesem Netz nicht zugelassen", 403);
  };
}

void hNets(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  std::string customer, nets;
  try {
    const Json v = decodeJsonValue(body);
    if (!v.is_object() || !readMember(v, "customer", customer) || !readMember(v, "nets", nets)) {
      customer.clear();
    }
  } catch (const std::exception&) {
    customer.clear();
  }
  if (customer.empty()) return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});
  try {
    parseCIDRs(nets);
  } catch (const std::exception& e) {
    return jsonOut(w, 400, Json{{"error", e.what()}});
  }
  {
    std::lock_guard lock(g.mu);
    const std::string_view trimmed = trimSpace(nets);
    if (trimmed.empty()) {
      g.custNets.erase(customer);
    } else {
      g.custNets[customer] = std::string(trimmed);
    }
    g.saveLocked();
  }
  gwLog(g, "nets.changed", customer + ": " + nets);
  jsonOut(w, 200, Json{{"ok", true}});
}

void hCA(rgw& g, ResponseWriter& w, Request& r) {
  std::string pem;
  try {
    pem = g.fs().readFile(joinPath(g.path(kTlsDir), kCaCert));
  } catch (const std::exception&) {
    return notFound(w);
  }
  const std::vector<std::string> certs = pemCertificates(pem);
  if (certs.empty()) return httpError(w, "CA-Zertifikat unlesbar", 500);
  w.header().set("Content-Type", "application/x-x509-ca-cert");
  w.header().set("Content-Disposition", "attachment; filename=\"TOLVI-Fernwartung-CA.cer\"");
  w.writeHeader(200);
  if (r.method() != "HEAD") w.write(certs.front());
}

rgwTLS rgwAutoTLS(const std::string& dataDir, const std::vector<std::string>& names,
                  const MasterKeys& keys, const Time& now) {
  FileSystem& fs = realFS();
  const std::string dir = joinPath(dataDir, kTlsDir);
  try {
    fs.createDirs(dir, 0700);
  } catch (const Error& e) {
    rethrowWith("TLS: ", e);
  }
  const CertAndKey ca = loadOrMakeCA(fs, dir, keys, now);
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  rgwTLS out;
  out.caFP = fpOf(ca.certDer);
  if (std::optional<TlsConfig> stored = storedServerPair(fs, dir, joined, ca, now)) {
    out.server = std::move(*stored);
    return out;
  }
  const CertAndKey leaf = makeCert(serverSpec(names, now), &ca);
  std::string chain = leaf.certPem + ca.certPem;
  try {
    writeFileAtomic(fs, joinPath(dir, kServerKey), leaf.keyPem, 0600);
    writeFileAtomic(fs, joinPath(dir, kServerCert), chain, 0644);
    writeFileAtomic(fs, joinPath(dir, kNamesFile), joined, 0600);
  } catch (const std::exception&) {
    // The pair serves from memory; the next start makes another one.
  }
  out.server = TlsConfig::pem(std::move(chain), leaf.keyPem);
  return out;
}

}  // namespace pelkar
