/*
 * Checks signed requests and makes and verifies signed tokens, both with HMAC-SHA256. SignedApi
 * binds one secret to its memories; requestOK goes through signedRequestOK, which checks the
 * headers, then the signature over the canonical text, and last the nonce. FailMemory stands
 * apart: the request check neither asks nor feeds it, so callers use tooManyFails and fail around
 * it. The time always comes in as `now`; no clock is read here.
 */
#include "base/signed_request.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelkar {

namespace {

// Tied to NonceMemory::kKeep: a time stamp 60 s ahead stays acceptable for 120 s, so kKeep must
// stay above twice this value.
constexpr int64_t kSkewSeconds = 60;
constexpr size_t kNonceMin = 16;
constexpr size_t kNonceMax = 64;

// strconv.ParseInt(s, 10, 64): one optional sign, then decimal digits only.
std::optional<int64_t> parseSignedDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // Digits into an unsigned value first, so that the most negative number parses too.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return std::nullopt;
    // The magnitude 2^63 does not fit int64_t, so it cannot be cast and negated like the others;
    // the minimum is returned directly.
    return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace

std::string signedCanonical(std::string_view ts, std::string_view nonce, std::string_view method,
                            std::string_view requestURI, std::string_view bodyDigest) {
  std::string out;
  out.reserve(ts.size() + nonce.size() + method.size() + requestURI.size() + bodyDigest.size() + 4);
  out.append(ts).append(1, '\n').append(nonce).append(1, '\n').append(method).append(1, '\n');
  out.append(requestURI).append(1, '\n').append(bodyDigest);
  return out;
}

// seen_ answers whether a nonce is known, order_ tells which one leaves next. Both gain and lose
// an entry together under the lock; changing only one would leave nonces that never expire.
bool NonceMemory::consume(std::string_view nonce, const Time& now) {
  const Time oldest = now.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kKeep));
  std::lock_guard lock(mu_);
  // A clock that steps back leaves a younger entry in front of older ones; those then stay a
  // little longer, never shorter, than kKeep.
  while (!order_.empty() && order_.front().first < oldest) {
    auto it = seen_.find(order_.front().second);
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  // A replay leaves the existing entry and its time untouched, so repeating a nonce does not
  // extend how long it is remembered.
  auto [it, inserted] = seen_.try_emplace(std::string(nonce), now);
  if (inserted) order_.emplace_back(now, it->first);
  return inserted;
}

size_t NonceMemory::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

bool FailMemory::tooManyFails(const std::string& addr, const Time& now) {
  const Time after = now.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow));
  std::lock_guard lock(mu_);
  auto it = fails_.find(addr);
  if (it == fails_.end()) return false;
  // A failure exactly 10 minutes old no longer counts.
  std::erase_if(it->second, [&](const Time& t) { return !(t > after); });
  const bool blocked = it->second.size() >= kLimit;
  // Has to follow the count above, since erasing the entry invalidates `it`.
  if (it->second.empty()) fails_.erase(it);
  return blocked;
}

void FailMemory::fail(const std::string& addr, const Time& now) {
  std::lock_guard lock(mu_);
  std::vector<Time>& list = fails_[addr];
  list.push_back(now);
  // Failures are appended in call order, so the 21st pushes out the one recorded first.
  if (list.size() > kLimit) list.erase(list.begin());
  if (fails_.size() >= sweepAt_) sweepLocked(now);
}

// Addresses that fail once and never come back would otherwise stay for good; whenever the
// table has doubled, those without a failure inside the window leave it.
void FailMemory::sweepLocked(const Time& now) {
  const Time after = now.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow));
  // The last element is the latest failure recorded, so it alone decides whether the address
  // stays. The caller must hold mu_.
  std::erase_if(fails_,
                [&](const auto& e) { return e.second.empty() || !(e.second.back() > after); });
  // If 900 addresses remain, the next sweep comes at 1800; if 300 remain, at 1024.
  sweepAt_ = std::max<size_t>(1024, fails_.size() * 2);
}

bool signedHeadersOK(std::string_view secret, std::string_view ts, std::string_view nonce,
                     const Time& now) {
  // Without a secret every request is refused, rather than checked against a key anyone could use.
  if (secret.empty()) return false;
  std::optional<int64_t> t = parseSignedDecimal(ts);
  if (!t) return false;
  // An outside time stamp may lie anywhere in the 64-bit range: a difference that does not
  // fit is far outside the window.
  int64_t diff = 0;
  if (__builtin_sub_overflow(now.sec, *t, &diff)) return false;
  if (diff > kSkewSeconds || diff < -kSkewSeconds) return false;
  return nonce.size() >= kNonceMin && nonce.size() <= kNonceMax;
}

bool signedRequestOK(std::string_view secret, std::string_view ts, std::string_view nonce,
                     std::string_view method, std::string_view requestURI,
                     std::string_view bodyDigest, std::string_view sig, const Time& now,
                     NonceMemory& nonces) {
  if (!signedHeadersOK(secret, ts, nonce, now)) return false;
  const std::string want =
      hmacSha256(secret, signedCanonical(ts, nonce, method, requestURI, bodyDigest));
  std::optional<std::string> got = hexDecode(sig);
  if (!got || got->size() != want.size() || !constantTimeEqual(*got, want)) return false;
  // Success has a side effect: a second call with the same arguments gives false, because the
  // first has stored the nonce.
  return nonces.consume(nonce, now);
}

std::string bodyDigestHex(std::string_view body) {
  return sha256Hex(body);
}

std::string SignedApi::mac(std::string_view text) const {
  return hmacSha256(secret_, text);
}

bool SignedApi::requestOK(std::string_view ts, std::string_view nonce, std::string_view method,
                          std::string_view requestURI, std::string_view body, std::string_view sig,
                          const Time& now) {
  return signedRequestOK(secret_, ts, nonce, method, requestURI, bodyDigestHex(body), sig, now,
                         nonces_);
}

std::string SignedApi::tokenMake(const Json& payload) const {
  std::string head = base64RawUrlEncode(toJson(payload));
  // The MAC covers the encoded text, not the JSON, so tokenVerify can check it before it decodes
  // or parses any of the payload.
  std::string sig = base64RawUrlEncode(mac(head));
  head.append(1, '.').append(sig);
  return head;
}

std::optional<Json> SignedApi::tokenVerify(std::string_view token, std::string_view kind,
                                           const Time& now) const {
  // The base64url alphabet has no ".", so the first one ends the payload part.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view head = token.substr(0, dot);
  std::optional<std::string> sig = base64RawUrlDecode(token.substr(dot + 1));
  if (!sig) return std::nullopt;
  const std::string want = mac(head);
  if (sig->size() != want.size() || !constantTimeEqual(*sig, want)) return std::nullopt;
  std::optional<std::string> body = base64RawUrlDecode(head);
  if (!body) return std::nullopt;
  Json payload;
  try {
    payload = parseJson(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!payload.is_object()) return std::nullopt;
  auto k = payload.find("k");
  // Tokens of every kind share one secret; this comparison keeps a token made for one purpose from
  // being accepted for another.
  if (k == payload.end() || !k->is_string() || k->get_ref<const std::string&>() != kind) {
    return std::nullopt;
  }
  // A number's integer part; anything else, or a number beyond 64 bits, as 0 or the bound.
  int64_t exp = 0;
  if (auto e = payload.find("exp"); e != payload.end() && e->is_number()) {
    const double d = std::trunc(e->get<double>());
    // Converting a double outside the int64_t range is undefined, so values near the limits, about
    // 9.22e18, are clamped before the cast.
    if (d >= 9.2e18) {
      exp = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      exp = std::numeric_limits<int64_t>::min();
    } else {
      exp = static_cast<int64_t>(d);
    }
  }
  // An "exp" of 100.9 counts as 100: the token still holds in second 100 and is refused in second
  // 101.
  if (exp < now.sec) return std::nullopt;
  // The callers see numbers as the decoder of the ticket system's side gives them.
  for (auto& [key, v] : payload.items()) {
    // Only the payload's direct members are converted, not numbers in nested values. An integer
    // beyond 2^53 may be rounded.
    if (v.is_number_integer()) v = v.get<double>();
  }
  return payload;
}

}  // namespace pelkar
