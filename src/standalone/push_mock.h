#pragma once
// An imitation of a browser maker's push service for development, served beside the relay
// by "push-relay --mock-listen": it accepts deliveries at "/push/{id}" when their VAPID
// authorisation verifies and their headers are those of an encrypted Web Push message,
// keeps the newest 200 in memory and lets a developer read ("GET /mock/messages") and clear
// ("DELETE /mock/messages") them. It neither decrypts the bodies nor judges a token's expiry
// or audience, and nothing needs a signature.
//
// Threads: serveHTTP runs on the server's threads; `mu` guards `msgs` and is held only to
// append, copy or clear them.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

class Request;
class ResponseWriter;

// The most deliveries the mock remembers, and the most body bytes it records of one.
inline constexpr size_t kPushMockKeep = 200;
inline constexpr size_t kPushMockBody = 8192;

// One recorded delivery. The claims are kept as the JSON text they had in the token
// ("null" when missing), since a token may carry them as any kind of value.
struct pushMockRecord {
  std::string id;    // the path after "/push/"
  std::string body;  // the body as sent; empty when it was longer than kPushMockBody
  std::string aud, sub;
  std::string ttl, urgency, topic;  // the header values, empty when missing
  std::string at;                   // RFC 3339, UTC, whole seconds
};

struct pushMock {
  std::mutex mu;
  std::deque<pushMockRecord> msgs;  // oldest first

  void serveHTTP(ResponseWriter& w, Request& r);
};

// The claims of the token in an "Authorization" value ("vapid t=…, k=…") when its signature
// verifies under the key it names; nothing otherwise.
std::optional<nlohmann::json> pushMockClaims(std::string_view authorization);

}  // namespace pelkar
