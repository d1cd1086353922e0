#pragma once
// Web Push message encryption (the "aes128gcm" content coding with one record, keyed from
// the subscription's P-256 key and authentication secret) and VAPID: the application
// server's key and the short-lived ES256 tokens that prove a delivery comes from its holder.
//
// Everything here is a pure function or an immutable value: any number of threads may call
// these at once and share one vapidKey. Failures throw Error with the German text the relay
// hands on to its caller; nothing is logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/crypto.h"
#include "base/timeutil.h"

namespace pelkar {

// The most plaintext one encrypted message carries, so that its body stays within 4096
// bytes (86 bytes of header, the delimiter and the 16-byte tag).
inline constexpr size_t kWpMaxPlain = 3993;

// base64url without padding, tolerant of what subscriptions arrive with: white space at
// either end, trailing "=", and the "+" and "/" of standard base64. Throws Error for any
// other malformed text.
std::string b64uDecode(std::string_view text);

// The encrypted body of one push message for a subscriber's public point (65 bytes) and
// authentication secret (16 bytes): salt, record size 4096, the sender's public point, then
// the plaintext with the delimiter 0x02 under AES-128-GCM. A fresh sender key and salt are
// made for each call unless both are given (fixed values are for tests of known vectors).
// Checks the length of the plaintext first, then that of the secret, then the point.
std::string wpEncrypt(std::string_view plain, std::string_view uaPublic, std::string_view auth,
                      const P256Key* sender = nullptr,
                      std::optional<std::string_view> salt = std::nullopt);

// The application server's key, made only by vapidParse and never changed afterwards.
struct vapidKey {
  P256Key priv;
  std::string pub;      // the public point, uncompressed (65 bytes)
  std::string subject;  // the contact: "mailto:…" or "https://…"

  // A compact ES256 token for `audience` (the push endpoint's origin) that expires
  // `lifetime` after `now`: the fixed header, then the claims "aud", "exp" and "sub" in
  // this order, then r ‖ s.
  std::string jwt(std::string_view audience, const Time& now, std::chrono::seconds lifetime) const;
  // The "Authorization" value for a token of this key: "vapid t=…, k=…".
  std::string authorization(std::string_view token) const;
};

// The key from its configuration: the private scalar in base64url (32 bytes), the public
// point to compare with the derived one (may be empty) and the contact.
vapidKey vapidParse(std::string_view privText, std::string_view pubText, std::string_view subject);

// The claims of a token whose ES256 signature verifies under `pub` (65 bytes) and whose
// header names "ES256". Expiry, audience and subject are the caller's to judge.
nlohmann::json vapidVerify(std::string_view token, std::string_view pub);

}  // namespace pelkar
