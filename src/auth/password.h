#pragma once
// Password hashes as the store keeps them (secrets map, key "pw:" + user id):
//
//   p2$<iterations>$<salt>$<key>
//
// salt: 16 random bytes as unpadded URL-safe base64 (22 characters), which enter the key
// derivation as that text; key: PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes over
// the salt text, 32 bytes as 64 lower-case hex digits. Pure function; safe from any thread.

#include <string>
#include <string_view>

namespace pelkar {

// The iteration count of every new hash.
inline constexpr int kPasswordIterations = 600000;

// A new hash of `password` with a fresh salt. Costs one full key derivation (about a
// quarter second); a failing random source or derivation ends the operation with Error.
std::string hashPassword(std::string_view password);

}  // namespace pelkar
