#pragma once
// Cryptographic primitives over OpenSSL EVP. Inputs and outputs are raw byte strings.
// Functions throw Error when OpenSSL reports a failure; `randomBytes` ends the process
// instead, since no caller can carry on without randomness.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace pelkar {

std::string sha256(std::string_view data);     // 32 bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex characters
// The SHA-256 of a whole file, read in pieces, as 64 lower-case hex characters; throws Error
// (its code the system's) when the file cannot be opened or read.
std::string sha256FileHex(const std::string& path);
// SHA-256 of data that arrives in pieces (a download streamed through it).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // 64 lower-case hex characters; nothing may be added afterwards.
  std::string finishHex();

 private:
  evp_md_ctx_st* ctx_;
};
std::string sha1(std::string_view data);  // 20 bytes
// 16 bytes; only where a peer's protocol asks for it (S3's Content-MD5), never for security.
std::string md5(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 bytes
// RFC 5869 in its two steps: Extract gives the 32-byte pseudo-random key (an empty salt
// counts as 32 zero bytes), Expand up to 255 * 32 bytes from it; hkdfSha256 is the two in a row.
std::string hkdfExtractSha256(std::string_view salt, std::string_view ikm);
std::string hkdfExpandSha256(std::string_view prk, std::string_view info, size_t length);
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
// The same seal of the pieces of `plain` one after the other, written to `out`, which holds
// their total length plus 16 bytes: for large buffers that a caller reuses.
void aesGcmSealTo(std::string_view key, std::string_view nonce,
                  std::initializer_list<std::string_view> plain, std::string_view aad, char* out);

// AES-128-GCM, the same form with a 16-byte key (the content coding of encrypted push
// messages).
std::string aes128GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                          std::string_view aad);
std::string aes128GcmOpen(std::string_view key, std::string_view nonce,
                          std::string_view cipherAndTag, std::string_view aad);

// A P-256 private key with its public point. Made once and never changed, so one key may be
// used by any number of threads at once; copies share the key.
class P256Key {
 public:
  // A fresh key from the secure source.
  static P256Key generate();
  // The key of a 32-byte big-endian scalar; throws Error for another length, for zero and
  // for a value not below the group order.
  static P256Key fromScalar(std::string_view scalar);

  // The public point uncompressed: 0x04, X, Y (65 bytes).
  const std::string& publicPoint() const { return pub_; }
  // The ECDH shared secret (the X coordinate, 32 bytes) with a peer's uncompressed public
  // point; throws Error when the point is not on the curve.
  std::string ecdh(std::string_view peerPoint) const;
  // ECDSA over the SHA-256 digest of `data` with a fresh random nonce, as r ‖ s (32 + 32
  // bytes big-endian, the form of JSON Web Signatures).
  std::string signSha256(std::string_view data) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string pub_;
};

// Whether `point` is a P-256 point in uncompressed form (65 bytes, 0x04, on the curve).
bool p256ValidPoint(std::string_view point);
// Checks an r ‖ s signature (64 bytes) over the SHA-256 digest of `data` against an
// uncompressed public point; false for any failure, a bad point included.
bool p256VerifySha256(std::string_view point, std::string_view data, std::string_view rs);
// ECDSA signatures between DER (as OpenSSL makes and takes them) and r ‖ s with each half
// `half` bytes wide; both throw Error for input of the wrong form.
std::string ecdsaDerToRs(std::string_view der, size_t half = 32);
std::string ecdsaRsToDer(std::string_view rs);

// Ed25519 (pure, RFC 8032). A private key is 64 bytes: the 32-byte seed followed by the
// public key (the form the device and signing-tool files keep); public keys are 32 bytes and
// signatures 64. Generation draws the seed from the secure source.
struct Ed25519Keys {
  std::string pub;   // 32 bytes
  std::string priv;  // 64 bytes: seed, then pub
};
Ed25519Keys ed25519Generate();
// The key pair of a 32-byte seed; throws Error for another length.
Ed25519Keys ed25519FromSeed(std::string_view seed);
// Signs `msg` with a 64-byte private key (or its 32-byte seed); throws Error for another
// length and for a 64-byte key whose second half is not the seed's public key.
std::string ed25519Sign(std::string_view priv, std::string_view msg);
// Whether `sig` is a valid signature of `msg` under the 32-byte `pub`; false for any
// failure, wrong lengths included.
bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

std::string randomBytes(size_t n);
// n bytes from the secure source as exactly 2n lower-case hexadecimal characters, the high
// half of each byte first: the random part of ids, object names and temporary files. Small
// draws come from bytes fetched ahead per thread (a forked child fetches its own), since
// ids are taken by the hundred and each call of the generator costs microseconds of locking.
std::string randHexN(size_t n);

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
