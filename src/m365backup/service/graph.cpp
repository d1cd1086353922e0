/*
 * Sends a tenant's requests to Microsoft's services and turns the answers into JSON, streamed
 * bytes or errors. GetJSON, List, ListAll and EXO all go through Do, which checks the address,
 * then for each attempt takes units from the budget, fetches a token and hands the request to the
 * transport. Tokens are cached per scope and obtained with a client secret or an assertion signed
 * by the certificate's key. A throttling answer is recorded in the shared budget, so it holds back
 * every task using the client and not just the one that received it.
 */
#include "m365backup/service/graph.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/http_client.h"
#include "base/http_exchange.h"
#include "base/json.h"
#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

// Owns the OpenSSL key and frees it once; EVP_PKEY_free accepts null. It is passed around by
// shared_ptr or reference, because a copy would free the same key a second time.
struct mbRSAKey {
  EVP_PKEY* pkey = nullptr;
  ~mbRSAKey() { EVP_PKEY_free(pkey); }
};

namespace {

using namespace std::chrono_literals;

// Caps the body kept from a streamed request's error answer, the text taken from other error
// answers, and the whole answer to a token request.
constexpr size_t kErrBodyCap = 64 * 1024;
// These limits apply to a single attempt, not to a call with its retries: 30 minutes for the
// exchange, two minutes for the answer's header and 20 seconds to connect.
constexpr std::chrono::milliseconds kExchangeLimit = 1800s;
constexpr std::chrono::milliseconds kHeaderWait = 120s;
constexpr std::chrono::milliseconds kHandshakeLimit = 20s;

class RealClock : public mbClock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  bool sleep(const CancelCtx& ctx, std::chrono::milliseconds d) override { return ctx.sleepFor(d); }
};

// Reports the oldest queued error and empties the queue, so a later failure doesn't show a
// leftover of this one.
std::string openSSLReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unbekannter Fehler";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block of the text in order; reading stops at the first one that is not PEM.
std::vector<PemBlock> pemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  // The BIO reads the caller's bytes in place without copying them, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of input also ends the loop here and leaves an error in OpenSSL's queue, which
    // is why the queue is cleared after the loop.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), size_t(len))});
    // PEM_read_bio allocates all three buffers anew for each block and leaves them to the caller.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

// Returns only after a full wait. When the context has ended, check() gets the first chance to
// throw its own error; the throw after it makes sure that no caller carries on.
void waitOrThrow(mbClock& clock, const CancelCtx& ctx, std::chrono::milliseconds d) {
  if (!clock.sleep(ctx, d)) {
    ctx.check();
    throw Error("Vorgang abgebrochen");
  }
}

std::chrono::milliseconds seconds(int64_t s) {
  return std::chrono::milliseconds(s * 1000);
}

// An error answer's text: the service's {"error": {"code", "message"}}, else the body with
// control characters as blanks, trimmed and cut to 200 bytes.
mbHTTPError answerError(int status, std::string_view body) {
  try {
    const Json v = parseJson(body);
    // Only an object with a non-empty code counts as the service's error form. An answer such as
    // {"error":"text"} falls through and is shown as plain text.
    if (const Json* e = memberValue(v, "error"); e && e->is_object()) {
      std::string code = js(*e, "code");
      if (!code.empty()) return mbHTTPError(status, std::move(code), js(*e, "message"));
    }
  } catch (const std::exception&) {
    // Not JSON: the text itself.
  }
  std::string text(body);
  for (char& c : text) {
    // The cast matters: where char is signed, the bytes of an umlaut in UTF-8 are negative and
    // would be blanked as control characters.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  std::string_view msg = trimSpace(text);
  return mbHTTPError(status, "", std::string(cutUtf8(msg, 200)));
}

// 503 and 504 count as throttling here, so in Do they never reach the shorter retry for other
// server errors.
bool isThrottle(int status) {
  return status == 429 || status == 503 || status == 504;
}

}  // namespace

mbClock& mbRealClock() {
  // A function-local static is set up once, even with several threads, and lives until the program
  // ends, so the reference each client keeps stays valid.
  static RealClock clock;
  return clock;
}

// ---- errors ----

int mbHTTPStatus(const std::exception& e) {
  const auto* h = dynamic_cast<const mbHTTPError*>(&e);
  return h ? h->Status : 0;
}

// The base class is initialised before the members, so the text is built from `code` and `msg`
// before they are moved from. Status 404 with code "x" and message "y" reads "Microsoft 404 x: y".
mbHTTPError::mbHTTPError(int status, std::string code, std::string msg)
    : Error(fmt::format("Microsoft {}{}{}", status, code.empty() ? "" : " " + code,
                        msg.empty() ? "" : ": " + msg)),
      Status(status),
      Code(std::move(code)),
      Msg(std::move(msg)) {}

// ---- the budget ----

mbBudget::mbBudget(mbClock& clock, double perMin)
    : clock_(clock), perMin_(perMin), tokens_(perMin / 4), last_(clock.now()) {}

// The rate is also the capacity, see refillLocked. The suffix means that the caller holds `mu_`.
double mbBudget::rateLocked(mbClock::TimePoint now) const {
  return now < penalty_ ? perMin_ / 2 : perMin_;
}

void mbBudget::refillLocked(mbClock::TimePoint now) {
  const double rate = rateLocked(now);
  const double minutes = std::chrono::duration<double>(now - last_).count() / 60.0;
  if (minutes > 0) tokens_ += minutes * rate;
  tokens_ = std::min(tokens_, rate);
  last_ = now;
}

// Each round works out the wait under the lock and sleeps after releasing it, so other tasks can
// take units or report throttling meanwhile. After the sleep everything is checked afresh, because
// another task may have taken the units.
void mbBudget::Take(const CancelCtx& ctx, double cost) {
  for (;;) {
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mu_);
      const mbClock::TimePoint now = clock_.now();
      refillLocked(now);
      if (now < blocked_) {
        wait = std::chrono::ceil<std::chrono::milliseconds>(blocked_ - now);
      } else if (cost <= tokens_) {
        tokens_ -= cost;
        return;
      } else {
        // The time until the missing units have flowed in: cost 5 with 2 units left at 1250 a
        // minute needs 3 / 1250 min, which is 144 ms.
        const double minutes = (cost - tokens_) / rateLocked(now);
        wait = std::chrono::milliseconds(int64_t(std::ceil(minutes * 60000.0)));
      }
    }
    // At least 10 ms, so that a tiny remainder doesn't turn the loop into a busy one.
    waitOrThrow(clock_, ctx, std::max(wait, std::chrono::milliseconds(10)));
  }
}

void mbBudget::Throttled(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  const mbClock::TimePoint now = clock_.now();
  // Refilling first moves `last_` up to now. Otherwise the next refill would credit the time
  // before the throttling answer to the balance that is emptied here.
  refillLocked(now);
  // A shorter wait reported later never cuts short a longer one already running. Units keep
  // flowing in at half rate during the block, so the balance isn't zero when it ends.
  blocked_ = std::max(blocked_, now + wait);
  penalty_ = now + std::chrono::minutes(10);
  tokens_ = 0;
}

double mbBudget::available() {
  std::lock_guard lock(mu_);
  refillLocked(clock_.now());
  return tokens_;
}

// ---- certificates and the assertion ----

std::string mbParseCert(std::string_view pem) {
  for (const PemBlock& b : pemBlocks(pem)) {
    if (b.name != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    // Parsed only to prove that the block is a certificate. The block's own bytes are returned, as
    // the thumbprint is taken over them.
    X509* cert = d2i_X509(nullptr, &p, long(b.der.size()));
    if (!cert) throw Error("Zertifikat nicht lesbar: " + openSSLReason());
    X509_free(cert);
    return b.der;
  }
  throw Error("kein Zertifikat (PEM) gefunden");
}

std::shared_ptr<mbRSAKey> mbParseKey(std::string_view pem) {
  for (const PemBlock& b : pemBlocks(pem)) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    EVP_PKEY* k = nullptr;
    // Blocks of other kinds are skipped, so a file may hold certificates before the key. An
    // "ENCRYPTED PRIVATE KEY" is skipped too and ends in the error for no key.
    if (b.name == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(b.der.size()));
      if (info) {
        k = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      if (!k) throw Error("privater Schlüssel nicht lesbar: " + openSSLReason());
      // PKCS #8 can carry any kind of key, so the kind is checked here; the PKCS #1 branch is RSA
      // by its format. No owner exists yet, hence the explicit free.
      if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        throw Error("nur RSA-Schlüssel werden unterstützt");
      }
    } else if (b.name == "RSA PRIVATE KEY") {
      k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(b.der.size()));
      if (!k) throw Error("privater Schlüssel nicht lesbar: " + openSSLReason());
    } else {
      continue;
    }
    auto key = std::make_shared<mbRSAKey>();
    key->pkey = k;
    return key;
  }
  throw Error("kein privater Schlüssel (PEM) gefunden");
}

std::string mbClientAssertion(const std::string& clientID, const std::string& audience,
                              const std::string& x5t, const mbRSAKey& key,
                              std::chrono::system_clock::time_point now) {
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // toJson writes members in ascending order, which is the order both parts are signed in.
  const Json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", x5t}};
  // With iat 1000000000, nbf is 999999940 and exp 1000000600. The minute before iat allows for a
  // sign-in server whose clock runs a little behind, and the random jti makes each assertion
  // distinct.
  const Json claims = {{"aud", audience},     {"exp", t + 600}, {"iat", t},       {"iss", clientID},
                       {"jti", randHexN(16)}, {"nbf", t - 60},  {"sub", clientID}};
  // The signature covers exactly these bytes, so both parts are serialised once and the same
  // string goes into the finished token.
  const std::string input =
      base64RawUrlEncode(toJson(header)) + "." + base64RawUrlEncode(toJson(claims));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // With a null buffer, EVP_DigestSign only reports the largest size the signature can have; the
  // second call signs.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw Error("Signatur fehlgeschlagen: " + openSSLReason());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw Error("Signatur fehlgeschlagen: " + openSSLReason());
  }
  // The second call sets `len` to the bytes actually written, which may be fewer than first
  // reported.
  sig.resize(len);
  return input + "." + base64RawUrlEncode(sig);
}

// ---- the client ----

mbGraph::mbGraph(mbClock& clock, double perMin) : budget(clock, perMin), clock_(clock) {}

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// HttpSession type.
mbGraph::~mbGraph() = default;

std::unique_ptr<mbGraph> mbNewGraph(const std::string& tenantID, double perMin,
                                    const mbCreds& creds, mbClock& clock) {
  if (!creds.ok()) {
    throw Error("keine App-Registrierung (Client-ID + Geheimnis oder Zertifikat) hinterlegt");
  }
  // A rate below the largest cost a caller passes (5, also at half rate) could never be paid.
  const double rate = perMin <= 0 ? 1250 : std::max(perMin, 10.0);
  auto g = std::make_unique<mbGraph>(clock, rate);
  g->TenantID = tenantID;
  g->creds = creds;
  g->GraphBase = "https://" + std::string(kGraphHost);
  g->LoginBase = "https://" + std::string(kLoginHost);
  g->EXOBase = "https://" + std::string(kExchangeHost) + "/adminapi/beta";
  // Certificate and key only count as a pair. When both are there, token() signs an assertion even
  // if a secret is stored as well.
  if (!creds.CertPEM.empty() && !creds.KeyPEM.empty()) {
    const std::string der = mbParseCert(creds.CertPEM);
    g->key_ = mbParseKey(creds.KeyPEM);
    g->x5t = base64RawUrlEncode(sha1(der));
  }
  g->hc_ = std::make_unique<HttpSession>();
  g->hc_->setMaxIdle(16);
  // The lambda borrows the session owned by `hc_`, so a copy of `transport` must not be used after
  // the client is gone.
  g->transport = [s = g->hc_.get()](const HttpExchange& req) { return s->exchange(req); };
  return g;
}

void mbGraph::checkTokenURL(const std::string& url) const {
  for (const std::string& base : {GraphBase, EXOBase, LoginBase}) {
    if (!base.empty() && url.starts_with(base + "/")) return;
  }
  const bool real = GraphBase == "https://" + std::string(kGraphHost) &&
                    LoginBase == "https://" + std::string(kLoginHost) &&
                    EXOBase == "https://" + std::string(kExchangeHost) + "/adminapi/beta";
  // The wider host rules apply only while all three bases are the real services. As soon as one is
  // replaced, just the bases themselves are accepted.
  if (real) {
    if (msServiceUrl(url)) return;
    if (url.starts_with("https://")) {
      const std::string_view rest = std::string_view(url).substr(8);
      const std::string authority(rest.substr(0, rest.find_first_of("/?#")));
      const std::string host = toLower(
          authority.ends_with(":443") ? authority.substr(0, authority.size() - 4) : authority);
      // Whatever still holds "@" or ":" has user info or another port and is refused. The leading
      // dot demands a true subdomain, so a host that merely ends in the same letters doesn't pass.
      if (host.find_first_of("@:") == std::string::npos &&
          host.ends_with("." + std::string(kSharePointDomain))) {
        return;
      }
    }
  }
  throw Error(fmt::format("Unbekannte Microsoft-Adresse: {}", urlHostForError(url)));
}

std::string mbGraph::scopeFor(std::string_view url) const {
  if ((!EXOBase.empty() && url.starts_with(EXOBase)) ||
      url.find(kExchangeHost) != std::string_view::npos) {
    return msScope(kExchangeHost);
  }
  // SharePoint tokens are issued per host, so the scope is made from the URL's own host.
  // Everything that isn't recognised as Exchange or SharePoint gets the Graph scope.
  if (url.find(std::string(kSharePointDomain) + "/") != std::string_view::npos) {
    if (std::optional<UrlParts> u = parseUrl(std::string(url))) {
      return "https://" + u->host + "/.default";
    }
  }
  return msScope(kGraphHost);
}

void mbGraph::dropToken(const std::string& scope) {
  // Takes the same non-recursive lock as token(), so it must not be called from there.
  std::lock_guard lock(tokMu_);
  tokens_.erase(scope);
}

std::string mbGraph::token(const CancelCtx& ctx, const std::string& scope) {
  // Held during the request as well: tasks that need a token at the same moment wait here and then
  // find the new one in the cache.
  std::lock_guard lock(tokMu_);
  const mbClock::TimePoint now = clock_.now();
  if (auto it = tokens_.find(scope); it != tokens_.end() && it->second.exp > now) {
    return it->second.v;
  }
  Values form;
  form["client_id"] = {creds.ClientID};
  form["grant_type"] = {"client_credentials"};
  form["scope"] = {scope};
  if (key_) {
    // The audience is the public token address even when the sign-in base points elsewhere.
    const std::string aud =
        "https://" + std::string(kLoginHost) + "/" + TenantID + "/oauth2/v2.0/token";
    form["client_assertion_type"] = {"urn:ietf:params:oauth:client-assertion-type:jwt-bearer"};
    form["client_assertion"] = {mbClientAssertion(creds.ClientID, aud, x5t, *key_, now)};
  } else {
    form["client_secret"] = {creds.Secret};
  }
  HttpExchange req;
  req.method = "POST";
  req.url = LoginBase + "/" + pathEscape(TenantID) + "/oauth2/v2.0/token";
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("User-Agent", std::string(kMbUserAgent));
  req.headers.set("Accept", "application/json");
  req.body = encodeQuery(form);
  req.timeout = kExchangeLimit;
  req.headerWait = kHeaderWait;
  req.connectLimit = kHandshakeLimit;
  req.noProxy = true;
  req.answerCap = kErrBodyCap;
  req.cancelled = [&ctx] { return ctx.done(); };
  // Goes straight to the transport, without taking budget units and without a retry. Do calls
  // token() outside its try block, so a failed sign-in ends the call at once.
  const HttpReply reply = transport(req);
  Json v;
  try {
    v = parseJson(reply.body);
  } catch (const std::exception&) {
    // An answer that isn't JSON is treated as an empty object and ends in the error with the HTTP
    // status further down.
    v = Json::object();
  }
  const std::string access = js(v, "access_token");
  if (!access.empty()) {
    const int64_t expires = int64_t(jf(v, "expires_in"));
    // Expiring early keeps a token from running out in the middle of a request: 3600 s stated are
    // kept for 3300 s, and 200 s stated for the minimum of 60 s.
    const int64_t keep = std::max<int64_t>(expires - 300, 60);
    tokens_[scope] = Token{access, now + std::chrono::seconds(keep)};
    return access;
  }
  std::string code = js(v, "error");
  std::string desc = js(v, "error_description");
  // Only the first line of the description goes into the error text; a break at the very start
  // leaves it uncut.
  if (const size_t cut = desc.find_first_of("\r\n"); cut != std::string::npos && cut > 0) {
    desc.resize(cut);
  }
  if (code.empty() && desc.empty()) {
    code = fmt::format("HTTP {}", reply.status);
    desc = "keine Zugangsdaten in der Antwort";
  }
  throw Error(fmt::format("Anmeldung bei Microsoft fehlgeschlagen ({}): {}", code, desc));
}

mbResponse mbGraph::Do(const CancelCtx& ctx, const std::string& method, const std::string& path,
                       const Headers* headers, double cost, const std::string* body,
                       const mbBodySink& sink) {
  const std::string url = path.starts_with("/") ? GraphBase + "/v1.0" + path : path;
  // Comes before the first token is fetched. Once is enough, since every attempt uses the same
  // URL.
  checkTokenURL(url);
  const std::string scope = scopeFor(url);
  std::optional<mbHTTPError> lastHTTP;
  std::string lastText;
  // Nine attempts at most, shared by all causes of a retry.
  for (int n = 0; n <= 8; ++n) {
    // Each attempt pays again, and this is also where the wait after a throttling answer happens.
    // The token is fetched afterwards because it may have expired during that wait.
    budget.Take(ctx, cost);
    const std::string tok = token(ctx, scope);
    HttpExchange req;
    req.method = method;
    req.url = url;
    req.headers.set("Authorization", "Bearer " + tok);
    req.headers.set("User-Agent", std::string(kMbUserAgent));
    req.headers.set("Accept", "application/json");
    if (body) {
      req.body = *body;
      req.headers.set("Content-Type", "application/json");
    }
    if (headers) {
      // Set after the defaults, so that a caller can replace a field such as Accept.
      for (const auto& [name, value] : headers->fields()) req.headers.set(name, value);
    }
    req.timeout = kExchangeLimit;
    req.headerWait = kHeaderWait;
    req.connectLimit = kHandshakeLimit;
    req.noProxy = true;
    req.cancelled = [&ctx] { return ctx.done(); };
    // Error answers are kept (to 64 KiB) for their text; a successful body may be streamed.
    std::string errBody;
    std::exception_ptr sinkErr;
    if (sink) {
      req.sink = [&sink, &errBody, &sinkErr](const HttpReply& head, std::string_view chunk) {
        if (head.status >= 200 && head.status < 300) {
          try {
            sink(chunk);
          } catch (...) {
            // Kept aside because the transport may pass the failure on as an Error of its own,
            // which would look like a connection problem and be retried.
            sinkErr = std::current_exception();
            throw;
          }
        } else if (errBody.size() < kErrBodyCap) {
          // Takes just what still fits: with 65000 bytes held, 536 more are kept of the 65536.
          errBody.append(chunk.substr(0, kErrBodyCap - errBody.size()));
        }
      };
    } else {
      req.answerCap = SIZE_MAX;
    }
    ++Requests;
    HttpReply reply;
    try {
      reply = transport(req);
    } catch (const Error& e) {
      // The caller's own failure while taking the body is no transport error to retry.
      if (sinkErr) std::rethrow_exception(sinkErr);
      ctx.check();
      // The final throw prefers an HTTP error, so an older one is cleared to let the latest
      // failure be the one reported.
      lastHTTP.reset();
      lastText = e.what();
      // Waits 1, 2, 4 and so on up to 64 seconds, and stays at 64.
      waitOrThrow(clock_, ctx, seconds(int64_t(1) << std::min(n, 6)));
      continue;
    }
    const int status = reply.status;
    // The cached token may have been revoked before its time, so the first attempt gets a second
    // chance with a new one. A 401 on any later attempt is thrown.
    if (status == 401 && n == 0) {
      dropToken(scope);
      continue;
    }
    if (status < 300) {
      mbResponse out;
      out.status = status;
      out.headers = std::move(reply.headers);
      if (!sink) out.body = std::move(reply.body);
      return out;
    }
    if (isThrottle(status)) {
      int64_t wait = 0;
      const std::string after(trimSpace(reply.headers.get("Retry-After")));
      // Only plain digits are taken, and fewer than ten of them, so the conversion can't overflow.
      // The date form of Retry-After fails this test and gets the doubling wait.
      if (!after.empty() && after.find_first_not_of("0123456789") == std::string::npos &&
          after.size() < 10) {
        wait = std::atoll(after.c_str());
      }
      // Without a usable value the wait is 2 s on the first attempt, then 4, 8 and so on up to
      // 128; a stated wait is cut to 600 s.
      if (wait <= 0) wait = int64_t(1) << std::min(n + 1, 7);
      wait = std::min<int64_t>(wait, 600);
      ++Throttles;
      // There is no sleep here. The block is put into the budget, and the next Take of every task
      // waits for it.
      budget.Throttled(seconds(wait));
      lastHTTP = mbHTTPError(status, "", "gedrosselt");
      continue;
    }
    if (!sink) errBody = reply.body.substr(0, kErrBodyCap);
    mbHTTPError err = answerError(status, errBody);
    // Other server errors get four retries, after 2, 4, 8 and 16 seconds. From the fifth attempt
    // on they are thrown, as are client errors right away.
    if (status >= 500 && n <= 3) {
      lastHTTP = err;
      waitOrThrow(clock_, ctx, seconds(int64_t(2) << n));
      continue;
    }
    throw err;
  }
  // Reached only when all attempts are used up.
  if (lastHTTP) throw *lastHTTP;
  if (!lastText.empty()) throw Error(lastText);
  throw Error("Microsoft antwortet nicht");
}

void mbGraph::GetJSON(const CancelCtx& ctx, const std::string& url, double cost,
                      const Headers* headers, Json& target) {
  mbResponse r = Do(ctx, "GET", url, headers, cost, nullptr);
  // Counted here because Do doesn't add to this counter itself.
  BytesIn += int64_t(r.body.size());
  if (r.body.empty()) return;
  target = parseJson(r.body);
}

void mbGraph::List(const CancelCtx& ctx, const std::string& url, double cost,
                   const Headers* headers, const std::function<void(Json&)>& each) {
  std::string next = url;
  while (!next.empty()) {
    // A new value for each page: after an empty answer it is still null, which ends the walk
    // instead of handing out the previous page again.
    Json page;
    GetJSON(ctx, next, cost, headers, page);
    if (!page.is_object()) return;
    if (auto v = page.find("value"); v != page.end() && v->is_array()) {
      for (Json& el : *v) each(el);
    }
    // The next link is a full URL and passes Do's address check like any other. The last page has
    // none, which ends the loop.
    next = js(page, "@odata.nextLink");
  }
}

std::vector<Json> mbGraph::ListAll(const CancelCtx& ctx, const std::string& url, double cost,
                                   const Headers* headers) {
  std::vector<Json> out;
  List(ctx, url, cost, headers, [&out](Json& el) {
    // One element that isn't an object fails the whole listing, whereas EXO skips such rows.
    if (!el.is_object()) throw Error("Eintrag der Liste ist kein JSON-Objekt");
    out.push_back(std::move(el));
  });
  return out;
}

void mbGraph::EXO(const CancelCtx& ctx, const std::string& cmdlet, const Json& params,
                  std::vector<Json>& rows) {
  // The cmdlets are sent by POST, so the method says nothing about reading or writing. This prefix
  // is what keeps the client to reading, and it is checked before any request.
  if (!cmdlet.starts_with("Get-")) throw Error("nur lesende Cmdlets erlaubt");
  const Json input = {
      {"CmdletInput",
       {{"CmdletName", cmdlet}, {"Parameters", params.is_object() ? params : Json::object()}}}};
  const std::string body = toJson(input);
  std::string url = EXOBase + "/" + pathEscape(TenantID) + "/InvokeCommand";
  while (!url.empty()) {
    mbResponse r = Do(ctx, "POST", url, nullptr, 1, &body);
    // Cleared before the answer is looked at, so that an empty body ends the loop. Further pages
    // are asked for with the same body.
    url.clear();
    if (r.body.empty()) break;
    const Json v = parseJson(r.body);
    if (const Json* list = memberArray(v, "value")) {
      for (const Json& row : *list) {
        if (row.is_object()) rows.push_back(row);
      }
    }
    url = js(v, "@odata.nextLink");
  }
}

std::vector<Json> mbGraph::EXO(const CancelCtx& ctx, const std::string& cmdlet,
                               const Json& params) {
  std::vector<Json> rows;
  // When this throws, the rows gathered so far are lost; a caller that wants them uses the other
  // overload.
  EXO(ctx, cmdlet, params, rows);
  return rows;
}

std::string mbFriendlyErr(const std::exception& e, std::string_view perm) {
  const auto* h = dynamic_cast<const mbHTTPError*>(&e);
  if (!h) return e.what();
  // Only a 400 whose message mentions a license, in any case, gets this hint. The code isn't
  // looked at.
  if (h->Status == 400 && toLower(h->Msg).find("license") != std::string::npos) {
    return fmt::format("nicht lizenziert – {}", e.what());
  }
  // Without a named permission there is nothing to suggest, so the error's own text is used. With
  // "X.Read" a 403 starts "keine Berechtigung (X.Read fehlt?)".
  if ((h->Status == 401 || h->Status == 403) && !perm.empty()) {
    return fmt::format("keine Berechtigung ({} fehlt?) – {}", perm, e.what());
  }
  return e.what();
}

}  // namespace pelkar
