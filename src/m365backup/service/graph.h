#pragma once
// The backup service's client of one customer's tenant: app-only sign-in (client secret or
// certificate assertion), Microsoft Graph v1.0 and beta, the Exchange Online administration
// API for read-only cmdlets, the retries Microsoft's throttling asks for, and a budget of
// resource units per minute that every request spends from, so a job stays below the
// tenant's throttling limits.
//
// Threads: all tasks of one job share its client. The budget's lock guards only its
// arithmetic, never a wait; `tokMu` serialises token lookups and requests, so one client never
// asks for two tokens at once. The counters are atomic.
//
// An access token goes only to the client's own bases (Graph, Exchange, sign-in) or, with the
// bases on the real services, to an https host of Microsoft's table or below SharePoint's
// domain: next links, beta addresses and cmdlet links are checked before a byte leaves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/http.h"
#include "m365backup/service/creds.h"

namespace pelkar {

class CancelCtx;
class HttpSession;
struct HttpExchange;
struct HttpReply;
struct mbRSAKey;  // an RSA private key (OpenSSL), held by shared_ptr

inline constexpr std::string_view kMbUserAgent = "ISV|TOLVI IT-Systemhaus|Pelkar-Sicherung/1.0";

// The one clock of a client: the budget's refills, token lifetimes, the assertion's times and
// every wait. Tests replace it so that "Retry-After: 30" passes without waiting.
class mbClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~mbClock() = default;
  virtual TimePoint now() = 0;
  // Waits `d` or until the context ends; false when it ended.
  virtual bool sleep(const CancelCtx& ctx, std::chrono::milliseconds d) = 0;
};
// The wall clock, waiting through the context.
mbClock& mbRealClock();

// A failed call's status with the service's error code and message. Text: "Microsoft %d",
// " " + code when there is one, ": " + message when there is one.
class mbHTTPError : public Error {
 public:
  mbHTTPError(int status, std::string code, std::string msg);
  int Status;
  std::string Code;
  std::string Msg;
};
// The HTTP status of a Graph answer `e` reports; 0 for any other error.
int mbHTTPStatus(const std::exception& e);

// Resource units per minute. Starts a quarter full; a throttling answer blocks everything
// until its wait has passed and halves rate and capacity for the ten minutes after it.
class mbBudget {
 public:
  mbBudget(mbClock& clock, double perMin);
  // Waits until `cost` units are there and takes them; throws only when the context ends
  // while waiting.
  void Take(const CancelCtx& ctx, double cost);
  // Records a throttling answer that asked for `wait`.
  void Throttled(std::chrono::milliseconds wait);
  // The units available now (after a refill), for the job report and tests.
  double available();
  double perMinute() const { return perMin_; }

 private:
  double rateLocked(mbClock::TimePoint now) const;
  void refillLocked(mbClock::TimePoint now);

  mbClock& clock_;
  std::mutex mu_;
  double perMin_;
  double tokens_;
  mbClock::TimePoint last_;
  mbClock::TimePoint penalty_{};
  mbClock::TimePoint blocked_{};
};

// One answer of Do: status, header fields and the body (empty when it was streamed).
struct mbResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// How an exchange leaves the process: the client's HTTP session, or a test's in-process
// stand-in. It must honour HttpExchange::sink.
using mbTransport = std::function<HttpReply(const HttpExchange&)>;
// Receives the body of a successful answer piece by piece.
using mbBodySink = std::function<void(std::string_view chunk)>;

class mbGraph {
 public:
  mbGraph(mbClock& clock, double perMin);
  ~mbGraph();
  mbGraph(const mbGraph&) = delete;
  mbGraph& operator=(const mbGraph&) = delete;

  std::string TenantID;
  mbCreds creds;
  std::string x5t;  // unpadded base64url SHA-1 of the certificate's DER; empty without one
  std::string GraphBase;
  std::string LoginBase;
  std::string EXOBase;
  mbBudget budget;
  std::atomic<int64_t> Requests{0};
  std::atomic<int64_t> Throttles{0};
  std::atomic<int64_t> BytesIn{0};
  mbTransport transport;  // set by mbNewGraph to the client's own session

  bool hasKey() const { return key_ != nullptr; }

  // A token of `scope`, cached until five minutes before its stated end (at least 60 s).
  std::string token(const CancelCtx& ctx, const std::string& scope);
  // The resource scope a request to `url` needs.
  std::string scopeFor(std::string_view url) const;
  // One call with the retries of throttling and server errors. A path beginning with "/"
  // goes to Graph v1.0; anything else is a full URL. With `sink`, a successful body is
  // streamed to it and the response's body stays empty. Answers from 300 up are thrown as
  // mbHTTPError.
  mbResponse Do(const CancelCtx& ctx, const std::string& method, const std::string& url,
                const Headers* headers, double cost, const std::string* body,
                const mbBodySink& sink = nullptr);
  // A GET whose JSON answer is decoded into `target` (an empty answer leaves it as it was).
  void GetJSON(const CancelCtx& ctx, const std::string& url, double cost, const Headers* headers,
               nlohmann::json& target);
  // Every element of an OData collection, page by page through "@odata.nextLink"; the
  // callback's first exception ends the walk.
  void List(const CancelCtx& ctx, const std::string& url, double cost, const Headers* headers,
            const std::function<void(nlohmann::json& element)>& each);
  std::vector<nlohmann::json> ListAll(const CancelCtx& ctx, const std::string& url, double cost,
                                      const Headers* headers);
  // The rows of a read-only cmdlet ("Get-…" only; others fail without a request). On an
  // error the rows gathered so far are in `rows`.
  void EXO(const CancelCtx& ctx, const std::string& cmdlet, const nlohmann::json& params,
           std::vector<nlohmann::json>& rows);
  std::vector<nlohmann::json> EXO(const CancelCtx& ctx, const std::string& cmdlet,
                                  const nlohmann::json& params);

 private:
  friend std::unique_ptr<mbGraph> mbNewGraph(const std::string&, double, const mbCreds&, mbClock&);
  // Throws "Unbekannte Microsoft-Adresse: %s" for a URL no token may go to.
  void checkTokenURL(const std::string& url) const;
  void dropToken(const std::string& scope);

  mbClock& clock_;
  std::shared_ptr<mbRSAKey> key_;
  std::unique_ptr<HttpSession> hc_;
  std::mutex tokMu_;
  struct Token {
    std::string v;
    mbClock::TimePoint exp;
  };
  std::map<std::string, Token> tokens_;
};

// The client of one app registration: "keine App-Registrierung (Client-ID + Geheimnis oder
// Zertifikat) hinterlegt" without a client id and a secret or certificate and key; the parse
// errors of certificate and key. A rate of 0 or less gives 1250 units a minute, one below 10
// gives 10, so that even at half rate the largest cost a caller passes (5) can be paid.
std::unique_ptr<mbGraph> mbNewGraph(const std::string& tenantID, double perMin,
                                    const mbCreds& creds, mbClock& clock = mbRealClock());

// The DER bytes of the first "CERTIFICATE" block that parses as X.509; "kein Zertifikat (PEM)
// gefunden" without one, the parse error for a broken one.
std::string mbParseCert(std::string_view pem);
// An RSA private key from a "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY" (PKCS #1) block,
// as an opaque handle; "nur RSA-Schlüssel werden unterstützt" for another kind, "kein
// privater Schlüssel (PEM) gefunden" without a key block.
std::shared_ptr<mbRSAKey> mbParseKey(std::string_view pem);
// The RS256 client assertion (a JSON Web Token) valid for ten minutes from `now`.
std::string mbClientAssertion(const std::string& clientID, const std::string& audience,
                              const std::string& x5t, const mbRSAKey& key,
                              std::chrono::system_clock::time_point now);

// The German explanation of a failed call for warnings: a licence or permission hint in
// front of a Graph error's text, any other error's own text.
std::string mbFriendlyErr(const std::exception& e, std::string_view perm);

}  // namespace pelkar
