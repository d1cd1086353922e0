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
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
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
// The most messages one "/api/send" takes, and how many of them are delivered at once.
inline constexpr size_t kPushMaxBatch = 500;
inline constexpr size_t kPushWorkers = 8;

// One message of a batch as the outside system sends it.
struct pushMsg {
  std::string ID;
  std::string Endpoint;  // the subscription's push endpoint URL
  std::string P256dh;    // the subscription's public point (base64url or standard base64)
  std::string Auth;      // its authentication secret (16 bytes)
  std::string Payload;   // the plaintext, at most kWpMaxPlain bytes
  int64_t TTL = 0;       // seconds; 0 or less is 3600, more than 604800 is 604800
  std::string Urgency;   // "very-low", "low", "normal" or "high"; anything else is "normal"
  std::string Topic;     // sent only when it matches pushTopicRE
};

// The result of one message: "sent", "gone", "invalid", "ratelimited" or "error", the push
// service's HTTP status where one came (0 otherwise) and an explanation.
struct pushResult {
  std::string ID;
  std::string Status;
  int Code = 0;
  std::string Detail;
};

// An endpoint as the deliveries read it: the scheme in lower case, the host with its port
// as written ("Push.Example:443") and the path as written.
struct pushURL {
  std::string scheme;
  std::string host;
  std::string path;
};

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
  // "Now" of the rate bucket, the per-endpoint lists, the token cache and the last failure;
  // a test sets both seams so that waits and minutes pass without real time.
  std::function<Time()> now;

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

  // Delivers a batch with at most kPushWorkers deliveries at once and returns one result per
  // message in message order, whatever order the deliveries end in. `stop` is the request's:
  // a stop ends the exchanges under way (as failed connections). Never throws.
  std::vector<pushResult> sendAll(std::stop_token stop, std::shared_ptr<const vapidKey> key,
                                  const std::vector<pushMsg>& msgs);
  // One message: the endpoint, its host, the keys and the encryption are checked first, then
  // the rate limits, then up to three tries. The result's ID is left for sendAll.
  pushResult sendOne(std::stop_token stop, const vapidKey& key, const pushMsg& m);
  // Whether deliveries may go to `host` ("host" or "host:port" as written in the endpoint).
  bool hostAllowed(std::string_view host) const;
  // Takes one delivery from the global bucket and from the endpoint's allowance per minute;
  // false, with nothing taken, when either is used up.
  bool takeRate(const std::string& endpoint);
  // The "Authorization" value for `audience`, from the cache while it is younger than an
  // hour, else freshly signed (valid for 12 hours) and cached. Throws the signer's Error.
  std::string vapidHeader(const vapidKey& key, const std::string& audience);
};

// The relay's record with the comma-separated allow-list and insecure hosts (each trimmed,
// lower-cased, empty pieces dropped).
std::unique_ptr<pushRelay> newPushRelay(std::string secret, std::string_view allowed,
                                        std::string_view insecure);

// The origin of an endpoint ("https://host:port", the host as written), the audience of its
// tokens, with the parts the deliveries check; nothing unless it is an http or https URL
// with a host.
std::optional<std::pair<std::string, pushURL>> endpointOrigin(std::string_view endpoint);

// The only form of an endpoint that reaches the log: its host, "/…" and the last 6 bytes of
// its path ("?" when it is no URL). The rest of an endpoint identifies the subscriber.
std::string shortEP(std::string_view endpoint);

// The body of "/api/send" into its messages; throws Error when it is no JSON of that shape.
std::vector<pushMsg> parsePushBatch(std::string_view body);
// The answer of "/api/send": {"results": [...]}, members without a code or detail left out.
nlohmann::json pushResultsJSON(const std::vector<pushResult>& results);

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
