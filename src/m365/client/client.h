#pragma once
// The one client for Microsoft Graph, the Exchange Online administration API, Defender for
// Endpoint and the Store catalogue: app-only tokens per tenant and service, JSON calls with
// retries on throttling, OData paging and Exchange cmdlets.
//
// Threads: every member may be called from any thread at once. The client's lock guards its
// configuration, transport, token cache and registrations only; it is never held during an
// exchange, so two threads that miss the cache together both fetch a token (the later stays).
//
// Errors: every call throws Error with the German text a user reads; an HTTP status of 300 or
// more is an MSError. No client secret, token or Authorization header appears in any text.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "m365/client/transport.h"

namespace pelkar {

// The global connection settings.
struct msConfig {
  std::string Mode;  // "off", "sim" or "live"; anything else counts as "off"
  std::string ClientID;
  std::string Secret;
  friend bool operator==(const msConfig&, const msConfig&) = default;
};

// A customer's own app registration.
struct msCred {
  std::string id;
  std::string secret;
  friend bool operator==(const msCred&, const msCred&) = default;
};
using msCreds = std::map<std::string, msCred, std::less<>>;  // by tenant id

// An answer with status 300 or higher. what() is "Microsoft %d %s: %s%s": the status, Code,
// Msg (else the status's reason phrase) and a hint for 401, 403 and 404.
class MSError : public Error {
 public:
  MSError(int status, std::string code, std::string msg);
  int Status;
  std::string Code;
  std::string Msg;
};

// Where the client reads the time and waits between retries; tests make both instant.
class MsClock {
 public:
  virtual ~MsClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Waits `d`, ending early when `ctx` ends; true when the whole wait passed.
  virtual bool sleep(const CancelCtx& ctx, std::chrono::seconds d) = 0;
};
std::shared_ptr<MsClock> systemMsClock();

// What List gives: the items of every page read (null when there were none, else an array)
// and, when a page failed, that page's error.
struct MsList {
  Json items;
  std::exception_ptr error;
  // Throws the error, if any.
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

class MSClient {
 public:
  // Makes the transport for a configuration; called under the client's lock when the
  // configuration changes, so it must not call back into the client.
  using TransportFactory = std::function<std::shared_ptr<MsTransport>(const msConfig&)>;

  explicit MSClient(TransportFactory factory, std::shared_ptr<MsClock> clock = systemMsClock());

  // Takes the current settings: a changed mode, client id or secret (or the first call)
  // builds a new transport and empties the token cache; a tenant whose registration is new or
  // changed loses its cached tokens. A registration that disappeared removes none.
  void configure(const msConfig& cfg, msCreds tenants);
  msConfig config() const;

  // An access token for `tenant` and `scope`, from the cache while more than 120 s of it
  // remain, else from the identity platform.
  std::string token(const CancelCtx& ctx, std::string_view tenant, std::string_view scope);

  // One JSON call. `url` must be "https://" to a Microsoft service host (else "Unbekannte
  // Microsoft-Adresse: HOST" before anything is sent); `body` is sent as JSON when given, the
  // answer decoded into `out` when given and not empty. 429 and 503 are retried up to four
  // times; the wait they ask for holds for every call to the same tenant, also those already
  // under way on other threads, whose next request waits for its end. The Store catalogue ("/v9.0")
  // gets no token and works in every mode.
  void Do(const CancelCtx& ctx, std::string_view tenant, std::string_view method,
          std::string_view url, const Json* body = nullptr, Json* out = nullptr);

  // An OData collection over all its pages ("value", "@odata.nextLink"); no further page is
  // asked for once 100,000 items are held. A next link to another host than the first page's
  // ends the walk with "Unbekannte Microsoft-Adresse: HOST". Never throws: a failing page
  // ends the walk with the items read so far and its error.
  MsList List(const CancelCtx& ctx, std::string_view tenant, std::string_view url);

  // One Exchange Online cmdlet; the answer's "value" rows (null when it has none). A refused
  // call (403) names the permission and role the app needs.
  Json EXO(const CancelCtx& ctx, std::string_view tenant, std::string_view cmdlet,
           const Json* params = nullptr);

 private:
  struct Cached {
    std::string tok;
    std::chrono::system_clock::time_point exp;
  };
  std::shared_ptr<MsTransport> transport() const;
  MsResponse exchange(const CancelCtx& ctx, MsTransport& t, const MsRequest& req,
                      std::string_view failure);
  // Waits until the tenant's throttling pause has passed; false when the context ended first.
  bool awaitPause(const CancelCtx& ctx, std::string_view tenant);

  const TransportFactory factory_;
  const std::shared_ptr<MsClock> clock_;
  mutable std::mutex mu_;  // guards the five fields below
  msConfig cfg_;
  std::shared_ptr<MsTransport> http_;
  std::map<std::string, Cached, std::less<>> tokens_;  // "tenant|scope"
  msCreds tenants_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> pausedUntil_;
};

}  // namespace pelkar
