#pragma once
// Cryptographic primitives over OpenSSL EVP. Inputs and outputs are raw byte strings.
// Functions throw Error when OpenSSL reports a failure; `randomBytes` ends the process
// instead, since no caller can carry on without randomness.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkar {

std::string sha256(std::string_view data);     // 32 bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex characters
std::string sha1(std::string_view data);       // 20 bytes
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 bytes
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Seal returns ciphertext followed by
// the tag. Open throws Error("Authentifizierung fehlgeschlagen") when the tag does not
// verify (wrong key, nonce, associated data or changed bytes) and Error for bad lengths.
std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                       std::string_view aad);
std::string aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                       std::string_view aad);

std::string randomBytes(size_t n);

// Fills `n` bytes at `out` from a random source; returns false when the source fails.
using RandomFill = bool (*)(unsigned char* out, size_t n);
// The operating system's secure source, through OpenSSL.
bool secureRandomFill(unsigned char* out, size_t n);
// A uniform draw from [0, bound), bound > 0: 32-bit draws are rejected above the largest
// multiple of `bound`, so no value is favoured. Unlike randomBytes it throws Error when the
// source fails, for callers that can refuse one request and carry on.
uint32_t randomBelow(uint32_t bound, RandomFill fill = secureRandomFill);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelkar
