#pragma once
// Password hashes and the rules a new password must meet. Every function here is pure: it
// reads its arguments and returns a value, never touches the store, and is safe from any
// thread. Callers keep the hash in the store's secrets map under "pw:" + user id and decide
// when to validate.
//
// The stored form (docs/formats.md):
//
//   p2$<iterations>$<salt>$<key>     current: new hashes carry 600000 iterations
//   <salt>$<key>                     older: always 300000 iterations
//
// salt: 16 random bytes as unpadded URL-safe base64 (22 characters), which enter the key
// derivation as that text, not as the decoded bytes; key: PBKDF2-HMAC-SHA-256 of the
// password's UTF-8 bytes (unchanged: no trimming, no normalisation) over the salt text,
// 32 bytes as 64 lower-case hex digits.

#include <string>
#include <string_view>

namespace pelkar {

struct Obj;

// The iteration count of every new hash, and of the older form.
inline constexpr int kPasswordIterations = 600000;
inline constexpr int kLegacyPasswordIterations = 300000;
// A current-form hash with fewer iterations is never accepted, whatever its key.
inline constexpr int kMinPasswordIterations = 100000;

// The key derivation a check runs: (password, salt, iterations, key length) -> key bytes,
// throwing on failure. Production code leaves it at its default; tests hand in one that
// records what it was asked to do.
using PasswordKdf = std::string (*)(std::string_view password, std::string_view salt,
                                    int iterations, size_t length);
std::string defaultPasswordKdf(std::string_view password, std::string_view salt, int iterations,
                               size_t length);

// A new hash of `password` in the current form with a fresh salt. Costs one full key
// derivation (a quarter of a second or so); a failing derivation throws Error, a failing
// random source ends the process, so nothing half-made is ever stored.
std::string hashPassword(std::string_view password);

// True when `password` matches `stored` in either form. A text of neither form, a
// non-numeric or too small iteration count, an empty salt or a failing derivation all give
// false. The derived key is compared in constant time once the lengths agree; the compare
// is of the hex texts, so a stored key in upper-case hex never matches.
bool checkPassword(std::string_view stored, std::string_view password,
                   PasswordKdf kdf = defaultPasswordKdf);

// Runs exactly the work of checkPassword against a current-form hash and answers false.
// For a login whose user name is unknown, disabled or without a password: the answer then
// takes as long as a wrong password for an existing account, so its timing does not tell
// which accounts exist. The hash it checks against is made once per process from random
// bytes nobody knows.
bool checkPasswordDummy(std::string_view password, PasswordKdf kdf = defaultPasswordKdf);

// True unless `stored` is the current form with the current iteration count; the login
// then stores a fresh hashPassword of the password it just checked.
bool passwordNeedsRehash(std::string_view stored);

// "" when `password` is acceptable, else the German message of the first rule it breaks:
// length in code points (10 .. 256), the list of common passwords (after lower-casing), a
// single repeated character.
std::string validatePassword(std::string_view password);

// validatePassword, then: the password must not contain the user's "userName" or the local
// part of the user's "email" (each trimmed and lower-cased, counted only when longer than
// 3 bytes). "" or the message.
std::string validatePasswordFor(std::string_view password, const Obj& user);

}  // namespace pelkar
