#pragma once
// The shared-secret scheme by which an outside system drives a stand-alone service of ours
// (the remote-control gateway, the backup service, the push relay): every request carries
// a time stamp, a one-time nonce and an HMAC-SHA256 over method, target and body in the
// headers "X-TOLVI-TS", "X-TOLVI-Nonce" and "X-TOLVI-Sig"; and short signed tokens handed
// to installers and browsers. Each service has a secret of its own and its own body limit.
//
// Everything here is safe for concurrent use: the memories carry a mutex of their own, a
// leaf in every lock order (they never call out while holding it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

inline constexpr std::string_view kSignedTsHeader = "X-TOLVI-TS";
inline constexpr std::string_view kSignedNonceHeader = "X-TOLVI-Nonce";
inline constexpr std::string_view kSignedSigHeader = "X-TOLVI-Sig";

// The text that is signed: time stamp and nonce exactly as received, the method as
// received, the request target as sent (escaped path, "?" and the raw query when there is
// one) and the lower-case hex SHA-256 of the whole body, joined by line feeds.
std::string signedCanonical(std::string_view ts, std::string_view nonce, std::string_view method,
                            std::string_view requestURI, std::string_view bodyDigest);

// Nonces of accepted requests. A nonce is remembered for 180 s from its acceptance, longer
// than a time stamp can stay acceptable (60 s either way), so no replay slips through.
class NonceMemory {
 public:
  static constexpr std::chrono::seconds kKeep{180};

  // Drops every entry older than kKeep; then false when `nonce` is still remembered (a
  // replay), else remembers it with `now` and gives true. Of two concurrent calls with the
  // same nonce exactly one succeeds.
  bool consume(std::string_view nonce, const Time& now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Time> seen_;
  // The same nonces in the order they were accepted, so that the old ones leave from the
  // front instead of a walk over all of them on every request.
  std::deque<std::pair<Time, std::string>> order_;
};

// Recent authentication failures per client address. An address is blocked while 20 or
// more of its failures are younger than 10 minutes; refusals of a blocked address are not
// failures, so a block ends on its own.
class FailMemory {
 public:
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kLimit = 20;

  // Whether `addr` is blocked now; forgets its failures older than the window.
  bool tooManyFails(const std::string& addr, const Time& now);
  // Records one failure of `addr` at `now`.
  void fail(const std::string& addr, const Time& now);

 private:
  void sweepLocked(const Time& now);

  std::mutex mu_;
  // Only the newest kLimit failures of an address can decide the answer, so no more are
  // kept: an address that keeps failing cannot grow its list.
  std::unordered_map<std::string, std::vector<Time>> fails_;
  size_t sweepAt_ = 1024;
};

// The header part of the check, which needs no body: the secret is set, `ts` is a decimal
// 64-bit number (an optional sign allowed) at most 60 s from `now` either way, and `nonce`
// has 16 to 64 bytes. A service that reads large bodies asks this first.
bool signedHeadersOK(std::string_view secret, std::string_view ts, std::string_view nonce,
                     const Time& now);

// The whole check of a signed request, in this order: the header part above; `sig` is hex
// of either case and equals, compared in constant time, the HMAC-SHA256 under `secret` of
// the canonical text; the nonce is not yet in `nonces`, which then keeps it. Only a request
// whose signature is valid uses up its nonce. `bodyDigest` is the lower-case hex SHA-256 of
// the body as read (see bodyDigestHex).
bool signedRequestOK(std::string_view secret, std::string_view ts, std::string_view nonce,
                     std::string_view method, std::string_view requestURI,
                     std::string_view bodyDigest, std::string_view sig, const Time& now,
                     NonceMemory& nonces);

std::string bodyDigestHex(std::string_view body);

// One service's secret with its memories and body limit, and the tokens made with the same
// secret. Lives as long as the service; the secret never leaves the object.
class SignedApi {
 public:
  SignedApi(std::string secret, size_t bodyLimit)
      : secret_(std::move(secret)), bodyLimit_(bodyLimit) {}

  size_t bodyLimit() const { return bodyLimit_; }

  // HMAC-SHA256 of `text` under the secret: 32 bytes.
  std::string mac(std::string_view text) const;

  // signedRequestOK with this secret and nonce memory over the body as read (already cut
  // at the body limit by the caller's reader).
  bool requestOK(std::string_view ts, std::string_view nonce, std::string_view method,
                 std::string_view requestURI, std::string_view body, std::string_view sig,
                 const Time& now);

  bool tooManyFails(const std::string& addr, const Time& now) {
    return fails_.tooManyFails(addr, now);
  }
  void fail(const std::string& addr, const Time& now) { fails_.fail(addr, now); }

  // Token: base64url without padding of the payload's compact JSON (keys in ascending
  // order), ".", base64url without padding of mac over that first part's text.
  std::string tokenMake(const Json& payload) const;
  // The payload of a valid token of the kind "k" == `kind` whose "exp" (seconds since 1970,
  // its fraction cut off; missing or not a number counts as 0) is not before `now`'s whole
  // second; numbers come back as floating-point values. Nothing for any failure.
  std::optional<Json> tokenVerify(std::string_view token, std::string_view kind,
                                  const Time& now) const;

  NonceMemory& nonces() { return nonces_; }

 private:
  std::string secret_;
  size_t bodyLimit_;
  NonceMemory nonces_;
  FailMemory fails_;
};

}  // namespace pelkar
