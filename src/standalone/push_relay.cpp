#include "standalone/push_relay.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "standalone/push_mock.h"
#include "standalone/webpush.h"

namespace pelkar {

namespace {

// Pieces of a comma-separated host list: trimmed, lower case, empty ones dropped.
std::vector<std::string> hostList(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& piece : split(list, ",")) {
    std::string host = toLower(trimSpace(piece));
    if (!host.empty()) out.push_back(std::move(host));
  }
  return out;
}

// strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void unknownRoute(ResponseWriter& w) {
  pushJSON(w, 404, Json{{"error", "unbekannt"}});
}

void configure(pushRelay& relay, ResponseWriter& w, std::string_view body) {
  std::string priv, pub, subject;
  try {
    const Json doc = parseJson(body);
    // Members as encoding/json fills a struct of three texts: names without regard to case,
    // others ignored, null as absent; anything else than an object of texts is refused.
    if (!doc.is_object() && !doc.is_null()) throw Error("kein Objekt");
    if (!readMember(doc, "PrivateKey", priv) || !readMember(doc, "PublicKey", pub) ||
        !readMember(doc, "Subject", subject)) {
      throw Error("falscher Typ");
    }
  } catch (const Error&) {
    pushJSON(w, 400, Json{{"error", "JSON ungültig"}});
    return;
  }
  std::shared_ptr<const vapidKey> key;
  try {
    key = std::make_shared<const vapidKey>(vapidParse(priv, pub, subject));
  } catch (const Error& e) {
    pushJSON(w, 400, Json{{"error", e.what()}});
    return;
  }
  {
    std::lock_guard lock(relay.mu);
    relay.key = key;
    relay.jwtCache.clear();
  }
  logf("push-relay: VAPID-Schlüssel gesetzt ({}…)", base64RawUrlEncode(key->pub).substr(0, 12));
  pushJSON(w, 200, Json{{"ok", true}});
}

void sendBatch(pushRelay& relay, ResponseWriter& w, const Request& r, std::string_view body) {
  std::vector<pushMsg> msgs;
  try {
    msgs = parsePushBatch(body);
  } catch (const Error&) {
    pushJSON(w, 400, Json{{"error", "JSON ungültig"}});
    return;
  }
  std::shared_ptr<const vapidKey> key;
  {
    std::lock_guard lock(relay.mu);
    key = relay.key;
  }
  if (!key) {
    pushJSON(w, 409, Json{{"code", "needConfig"}, {"error", "VAPID-Schlüssel fehlt"}});
    return;
  }
  if (msgs.size() > kPushMaxBatch) {
    pushJSON(w, 400, Json{{"error", "höchstens 500 Nachrichten je Anfrage"}});
    return;
  }
  // Up to 500 deliveries to outside push services, each with its own wait and retries.
  w.leavePool();
  pushJSON(w, 200, pushResultsJSON(relay.sendAll(r.stopToken(), std::move(key), msgs)));
}

}  // namespace

std::unique_ptr<pushRelay> newPushRelay(std::string secret, std::string_view allowed,
                                        std::string_view insecure) {
  auto relay = std::make_unique<pushRelay>();
  relay->secret = std::move(secret);
  relay->bucket = relay->perMin = 600;
  relay->bucketAt = relay->started = Time::now();
  relay->perEPMax = 30;
  relay->sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  relay->now = [] { return Time::now(); };
  relay->allowed = hostList(allowed);
  for (std::string& host : hostList(insecure)) {
    relay->insecure.insert(host);
    relay->allowed.push_back(std::move(host));
  }
  relay->client = std::make_shared<HttpSession>();
  relay->client->setHttp2(true);
  relay->client->setMaxIdle(kPushWorkers);
  return relay;
}

std::string pushEnv(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  std::string_view value = v ? trimSpace(v) : std::string_view();
  return std::string(value.empty() ? def : value);
}

std::optional<std::string> readLimited(Request& r, size_t limit) {
  try {
    r.setBodyLimit(limit);
    std::string body = r.body();
    if (r.bodyTruncated()) return std::nullopt;
    return body;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void pushJSON(ResponseWriter& w, int status, const Json& value) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string out = toJson(value);
  out.push_back('\n');
  w.write(out);
}

bool pushRelay::signedOK(const Request& r, std::string_view body, const Time& now) {
  // The target as the client sent it: the escaped path and the raw query.
  std::string target = r.rawPath();
  if (!r.rawQuery().empty()) target.append(1, '?').append(r.rawQuery());
  return signedRequestOK(secret, r.header(kSignedTsHeader), r.header(kSignedNonceHeader),
                         r.method(), target, bodyDigestHex(body), r.header(kSignedSigHeader), now,
                         nonceSeen);
}

Json pushRelay::status() const {
  std::lock_guard lock(mu);
  Json out = Json::object();
  out["ok"] = true;
  out["configured"] = key != nullptr;
  out["allowedHosts"] = allowed;
  Json counts = Json::object();
  for (const auto& [word, n] : stats) counts[word] = n;
  out["stats"] = std::move(counts);
  out["lastError"] = lastError;
  out["since"] = formatRFC3339(started.utc().truncateToSeconds());
  out["ratePerMin"] = perMin;
  if (key) {
    out["publicKey"] = base64RawUrlEncode(key->pub);
    out["subject"] = key->subject;
  }
  if (!lastAt.isZero()) out["lastErrorAt"] = formatRFC3339(lastAt.utc());
  return out;
}

void pushRelay::count(const std::string& status) {
  std::lock_guard lock(mu);
  ++stats[status];
}

void pushRelay::fail(std::string detail) {
  const Time at = now();
  std::lock_guard lock(mu);
  lastError = std::move(detail);
  lastAt = at;
}

void pushRelay::serveHTTP(ResponseWriter& w, Request& r) {
  const std::string& path = r.path();
  if (path == "/healthz") {
    bool configured = false;
    {
      std::lock_guard lock(mu);
      configured = key != nullptr;
    }
    pushJSON(w, 200, Json{{"configured", configured}, {"ok", true}});
    return;
  }
  if (!path.starts_with("/api/")) {
    notFound(w);
    return;
  }
  std::optional<std::string> body = readLimited(r, kPushBodyLimit);
  if (!body) {
    pushJSON(w, 413, Json{{"error", "Anfrage zu groß"}});
    return;
  }
  if (!signedOK(r, *body, Time::now())) {
    pushJSON(w, 401, Json{{"code", "auth"}, {"error", "Signatur ungültig"}});
    return;
  }
  const std::string& method = r.method();
  if (method == "GET" && path == "/api/status") {
    pushJSON(w, 200, status());
  } else if (method == "POST" && path == "/api/config") {
    configure(*this, w, *body);
  } else if (method == "POST" && path == "/api/send") {
    sendBatch(*this, w, r, *body);
  } else {
    unknownRoute(w);
  }
}

int runPushRelay(const RoleCall& call) {
  FlagSet flags("push-relay");
  std::string listen, mockListen;
  flags.stringVar(&listen, "listen", pushEnv("PUSH_LISTEN", "0.0.0.0:8197"),
                  "Adresse der internen Schnittstelle (nur Docker-Netz)");
  flags.stringVar(&mockListen, "mock-listen", pushEnv("PUSH_MOCK_LISTEN", ""),
                  "Test-Push-Dienst (nur Entwicklung), z. B. 0.0.0.0:8198");
  if (auto code = parseCommandFlags(flags, "push-relay", call.args)) return *code;

  const char* secretEnv = std::getenv("PUSH_SECRET");
  std::string secret = secretEnv ? secretEnv : "";
  if (secret.size() < 32) {
    logLine("push-relay: PUSH_SECRET fehlt oder ist kürzer als 32 Zeichen");
    return 1;
  }

  // The relay receives the VAPID private key over this interface, so it is served with TLS
  // whenever a certificate is configured; without one it belongs in a closed container
  // network, which the log says once at start.
  const std::string tlsCert = pushEnv("PUSH_TLS_CERT", "");
  const std::string tlsKey = pushEnv("PUSH_TLS_KEY", "");
  if (tlsCert.empty() != tlsKey.empty()) {
    logLine("push-relay: TLS-Zertifikat: PUSH_TLS_CERT und PUSH_TLS_KEY müssen beide gesetzt sein");
    return 1;
  }

  std::unique_ptr<pushRelay> relay =
      newPushRelay(std::move(secret), pushEnv("PUSH_ALLOWED_HOSTS", kPushDefaultHosts),
                   pushEnv("PUSH_INSECURE_HOSTS", ""));
  if (std::optional<int64_t> rate = wholeNumber(pushEnv("PUSH_RATE_PER_MIN", "600"));
      rate && *rate > 0) {
    relay->perMin = relay->bucket = double(*rate);
  }

  // The mock push service listens before the API does, so that a developer's first delivery
  // finds it.
  pushMock mock;
  std::unique_ptr<HttpServer> mockServer;
  if (!mockListen.empty()) {
    HttpServerOptions mo;
    mo.listen = mockListen;
    mo.readHeaderTimeout = mo.readTimeout = mo.writeTimeout = mo.idleTimeout = {};
    mo.maxBodyBytes = kPushMockBody + 1;
    mockServer = std::make_unique<HttpServer>(
        [&mock](ResponseWriter& w, Request& r) { mock.serveHTTP(w, r); }, mo);
    try {
      mockServer->start();
    } catch (const Error& e) {
      logf("push-relay: Test-Push-Dienst: {}", e.what());
      return 1;
    }
    logf("push-relay: Test-Push-Dienst auf {} (nur Entwicklung)", mockServer->address());
  }

  HttpServerOptions options;
  options.listen = listen;
  // Each running request may hold a batch's eight delivery threads.
  options.maxConnections = 32;
  // A few addresses must not hold all 32: four requests in flight each.
  options.maxRequestsPerClient = 4;
  options.maxConnectionsPerClient = 16;
  // Bodies are a few KiB, so a client that sends slower than this holds its place for
  // nothing. Answers are short and fit the socket's buffer; the write limit would run from
  // the header on, through deliveries that take as long as the push services do.
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(30);
  options.writeTimeout = {};
  options.idleTimeout = std::chrono::seconds(120);
  // One byte more than any route reads, so that a longer body is seen and refused.
  options.maxBodyBytes = kPushBodyLimit + 1;
  if (!tlsCert.empty()) options.tls = TlsConfig::files(tlsCert, tlsKey);

  std::string allowedText;
  for (const std::string& host : relay->allowed) {
    if (!allowedText.empty()) allowedText += ", ";
    allowedText += host;
  }

  pushRelay* const handler = relay.get();
  HttpServer server([handler](ResponseWriter& w, Request& r) { handler->serveHTTP(w, r); },
                    options);
  try {
    server.start();
  } catch (const Error& e) {
    const std::string_view what = e.what();
    if (options.tls && what.starts_with("TLS: ")) {
      logf("push-relay: TLS-Zertifikat: {}", what.substr(5));
    } else {
      logf("push-relay: {}", what);
    }
    return 1;
  }
  // The warning comes first, so that whoever waits for the start line has seen it.
  if (!options.tls && !loopbackListen(listen)) {
    logf(
        "push-relay: Achtung: Schnittstelle ohne TLS auf {} – nur in einem abgeschotteten "
        "Container-Netz veröffentlichen",
        server.address());
  }
  logf("push-relay: Schnittstelle auf {}, zugelassene Push-Dienste: {}", server.address(),
       allowedText);

  // No orderly shutdown: the relay keeps nothing that a stop could lose.
  sigset_t none;
  sigemptyset(&none);
  for (;;) sigsuspend(&none);
}

}  // namespace pelkar
