#pragma once
// How the Microsoft 365 client reaches a service: one exchange (request → status, headers,
// body) behind a small interface, so that the live network, the App's in-process simulator
// and a test's scripted answers are interchangeable. A transport is shared by every thread
// that uses the client and must be safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/endpoint.h"
#include "base/http/http.h"

namespace pelkar {

inline constexpr size_t kMsAnswerCap = 64 << 20;  // 67,108,864 bytes
inline constexpr size_t kMsTokenAnswerCap = 1 << 20;
inline constexpr std::chrono::seconds kMsExchangeLimit{60};

struct MsRequest {
  std::string method;
  std::string url;  // absolute: "https://" + service host + path and query
  Headers headers;
  std::string body;
  size_t answerCap = kMsAnswerCap;  // bytes of the answer kept; the rest is not read
};

struct MsResponse {
  int status = 0;
  Headers headers;
  std::string body;  // at most the request's answerCap bytes
};

class MsTransport {
 public:
  virtual ~MsTransport() = default;
  // One exchange. Throws Error when no answer arrived (no connection, time-out, `ctx` ended);
  // the message never contains a header value or the request body.
  virtual MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) = 0;
};

// Mode "sim": the request handed to the simulator's handler in process, its target rewritten
// to "/sim/" + host + path and query ("https://graph.microsoft.com/v1.0/me?x=1" becomes
// "/sim/graph.microsoft.com/v1.0/me?x=1") and its host to "simulator". Never fails.
std::shared_ptr<MsTransport> simTransport(Handler h);

// The live services over HTTPS: TLS verified, no redirects followed, `kMsExchangeLimit` for
// each whole exchange, connections kept for the next request. With a loopback `endpoint`
// ("http://127.0.0.1:8443/sim") every "https://HOST/PATH?QUERY" goes to
// endpoint + "/HOST/PATH?QUERY" instead, the mapping simTransport makes in process.
std::shared_ptr<MsTransport> netTransport(std::string endpoint = {});

// The loopback endpoint for tests, PELKAR_M365_ENDPOINT as it stands now: empty when unset.
// Throws Error "PELKAR_M365_ENDPOINT muss auf diesen Rechner zeigen (127.0.0.1, ::1 oder
// localhost)" unless it is http(s) to one of those hosts with a port. A server reads it once,
// when it starts (m365/client/ms.h).
std::string m365EndpointFromEnv();
// The check behind it, for one value ("" passes and gives "").
std::string checkM365Endpoint(std::string_view value);

}  // namespace pelkar
