#pragma once
// AES-256-GCM sealing of contents that arrive in pieces, the counterpart of aesGcmSeal
// (base/crypto.h) for data that need not be held whole.

#include <memory>
#include <string>
#include <string_view>

namespace pelkar {

// The ciphertexts of all pieces followed by finish() are the bytes aesGcmSeal gives for
// their concatenation (same key, 12-byte nonce and associated data). Not for use by several
// threads at once; throws Error as aesGcmSeal does.
class AesGcmSealer {
 public:
  AesGcmSealer(std::string_view key, std::string_view nonce, std::string_view aad);
  ~AesGcmSealer();
  AesGcmSealer(const AesGcmSealer&) = delete;
  AesGcmSealer& operator=(const AesGcmSealer&) = delete;

  // Replaces `out` with the ciphertext of `plain` (as long as `plain`); `out` keeps its
  // capacity, so a caller that passes the same string does not allocate again.
  void update(std::string_view plain, std::string& out);
  // The 16-byte tag; nothing may be sealed after it.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace pelkar
