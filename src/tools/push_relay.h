#pragma once
// The role "push-relay": a small stand-alone HTTP service that delivers Web Push messages for
// an outside system. That system keeps the subscriptions and the VAPID key pair, hands the
// key over once ("/api/config") and then sends batches; every call under "/api/" is a signed
// service request under the shared secret "PUSH_SECRET". Nothing is kept on disk: the key,
// the nonces, the counters and the rate-limit state live in the one pushRelay of the process
// and are gone after a restart.
//
// Threads: the server runs each request on a thread of its own. `mu` guards the fields that
// change at run time (`key` to `lastAt`); whoever takes it keeps it for a few steps and
// makes no call out while holding it. The secret, the allow-lists and the client are fixed
// after newPushRelay and are read without the lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/module.h"
#include "base/signed_request.h"
#include "base/timeutil.h"

namespace pelkar {

class HttpSession;
class Request;
class ResponseWriter;
struct vapidKey;

// The body limit of every request under "/api/": 2 MiB are still read.
inline constexpr size_t kPushBodyLimit = 2u << 20;
// The allow-list when "PUSH_ALLOWED_HOSTS" is unset or blank: the Web Push services of
// Apple, Google (Firebase Cloud Messaging), Mozilla and Microsoft, each an exact host or a
// "*." domain.
inline constexpr std::string_view kPushDefaultHosts =
    "web.push.apple.com,*.push.apple.com,fcm.googleapis.com,*.googleapis.com,"
    "updates.push.services.mozilla.com,*.push.services.mozilla.com,*.notify.windows.com";
// The time limit of one delivery, connect to last byte.
inline constexpr std::chrono::seconds kPushDeliveryTimeout{20};

// One cached VAPID authorisation value, used while now is before `until`.
struct pushJWT {
  std::string header;
  Time until;
};

struct pushRelay {
  std::string secret;                   // "PUSH_SECRET" byte for byte
  std::vector<std::string> allowed;     // lower case, configuration order, then the insecure hosts
  std::set<std::string> insecure;       // hosts (or host:port) reachable over plain http
  std::shared_ptr<HttpSession> client;  // the deliveries' client; redirects are not followed

  mutable std::mutex mu;
  std::shared_ptr<const vapidKey> key;  // none until the first good "/api/config"
  // Nonces of accepted requests. It keeps its own lock, a leaf below `mu`, so that checking
  // a signature never waits for a delivery's bookkeeping.
  NonceMemory nonceSeen;
  std::map<std::string, pushJWT> jwtCache;  // by audience
  double bucket = 600;
  Time bucketAt;
  double perMin = 600;
  std::map<std::string, std::vector<Time>> perEP;
  int perEPMax = 30;
  std::map<std::string, int64_t> stats;  // message results by status word
  std::string lastError;
  Time lastAt;

  Time started;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // The route handling: "/healthz" unsigned, everything else under "/api/" read up to
  // kPushBodyLimit and signed, the rest the plain 404.
  void serveHTTP(ResponseWriter& w, Request& r);
  // The signature check of one request over its body as read, at `now`. Only a valid
  // signature uses up its nonce.
  bool signedOK(const Request& r, std::string_view body, const Time& now);
  // The status object: "allowedHosts", "configured", "lastError", "ok", "ratePerMin",
  // "since", "stats", and with a key "publicKey" and "subject", after a failure
  // "lastErrorAt".
  nlohmann::json status() const;
  void count(const std::string& status);
  void fail(std::string detail);
};

// The relay's record with the comma-separated allow-list and insecure hosts (each trimmed,
// lower-cased, empty pieces dropped).
std::unique_ptr<pushRelay> newPushRelay(std::string secret, std::string_view allowed,
                                        std::string_view insecure);

// The variable trimmed, or `def` when that is empty.
std::string pushEnv(const char* name, std::string_view def);

// The whole body of `r`, or nothing when it is longer than `limit` (or its connection
// failed before it ended); a request without body gives the empty text.
std::optional<std::string> readLimited(Request& r, size_t limit);

// A JSON answer: the value (object members in ascending key order) and a line feed, with
// "application/json; charset=utf-8" and "Cache-Control: no-store".
void pushJSON(ResponseWriter& w, int status, const nlohmann::json& value);

// The role's entry. Exit code 2 for a flag error, 1 for a missing secret or a failed
// listener; otherwise it serves until the process is stopped.
int runPushRelay(const RoleCall& call);

}  // namespace pelkar
