#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/crypto_stream.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelkar {

// Algorithms are fetched once: fetched objects are immutable and may be shared between
// threads, and fetching per call costs a provider lookup on every request.

namespace {

constexpr size_t kGcmKey = 32;
constexpr size_t kGcmNonce = 12;
constexpr size_t kGcmTag = 16;

[[noreturn]] void fail(const char* what) {
  unsigned long code = ERR_get_error();
  char detail[256] = "";
  if (code != 0) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw Error(std::string("Kryptofehler: ") + what + (code != 0 ? std::string(": ") + detail : ""));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string digest(const EVP_MD* md, std::string_view data) {
  std::string out(size_t(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, md, nullptr) != 1) {
    fail("Hashfunktion");
  }
  out.resize(len);
  return out;
}

CipherCtx gcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != kGcmKey) throw Error("AES-GCM: Schlüssel muss 32 Bytes lang sein");
  if (nonce.size() != kGcmNonce) throw Error("AES-GCM: Nonce muss 12 Bytes lang sein");
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) fail("AES-GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-GCM");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) !=
      1) {
    fail("AES-GCM");
  }
  return ctx;
}

void addAad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int len = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1) {
    fail("AES-GCM");
  }
}

}  // namespace

std::string sha256(std::string_view data) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) fail("SHA-256");
  return digest(md, data);
}
std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}
std::string sha1(std::string_view data) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) fail("SHA-1");
  return digest(md, data);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fail("HMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) fail("HMAC");
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> guard(ctx, EVP_MAC_CTX_free);
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : bytes(key);
  if (EVP_MAC_init(ctx, k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx, bytes(data), data.size()) != 1) {
    fail("HMAC");
  }
  std::string out(32, '\0');
  size_t len = 0;
  if (EVP_MAC_final(ctx, bytes(out), &len, out.size()) != 1) fail("HMAC");
  out.resize(len);
  return out;
}

std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  if (length > 255 * 32) throw Error("HKDF: angeforderte Länge zu groß");
  std::string out(length, '\0');
  if (length == 0) return out;
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail("HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) fail("HKDF");
  std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> guard(ctx, EVP_KDF_CTX_free);

  // RFC 5869 reads a missing salt as HashLen zero bytes; saying so keeps OpenSSL from
  // having to agree.
  static const char kZeroSalt[32] = {};
  if (salt.empty()) salt = std::string_view(kZeroSalt, sizeof kZeroSalt);
  static const char kEmpty = 0;
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.empty() ? &kEmpty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(info.empty() ? &kEmpty : info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx, bytes(out), length, params) != 1) fail("HKDF");
  return out;
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t length) {
  if (iterations < 1) throw Error("PBKDF2: Iterationszahl muss mindestens 1 sein");
  std::string out(length, '\0');
  if (length == 0) return out;
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), bytes(salt), int(salt.size()),
                        iterations, EVP_sha256(), int(length), bytes(out)) != 1) {
    fail("PBKDF2");
  }
  return out;
}

std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                       std::string_view aad) {
  CipherCtx ctx = gcmContext(key, nonce, true);
  addAad(ctx.get(), aad);
  std::string out(plain.size() + kGcmTag, '\0');
  int len = 0;
  if (!plain.empty() &&
      EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(plain), int(plain.size())) != 1) {
    fail("AES-GCM");
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) fail("AES-GCM");
  size_t cipherLen = size_t(len + fin);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTag), bytes(out) + cipherLen) !=
      1) {
    fail("AES-GCM");
  }
  out.resize(cipherLen + kGcmTag);
  return out;
}

struct AesGcmSealer::Ctx {
  CipherCtx c;
  bool finished = false;
};

AesGcmSealer::AesGcmSealer(std::string_view key, std::string_view nonce, std::string_view aad)
    : ctx_(std::make_unique<Ctx>(Ctx{gcmContext(key, nonce, true)})) {
  addAad(ctx_->c.get(), aad);
}

AesGcmSealer::~AesGcmSealer() = default;

void AesGcmSealer::update(std::string_view plain, std::string& out) {
  if (ctx_->finished) throw Error("AES-GCM: schon abgeschlossen");
  out.resize(plain.size());
  size_t done = 0;
  while (done < plain.size()) {
    // EVP takes int lengths.
    const size_t piece = std::min(plain.size() - done, size_t(1) << 30);
    int len = 0;
    if (EVP_CipherUpdate(ctx_->c.get(), bytes(out) + done, &len, bytes(plain) + done, int(piece)) !=
        1) {
      fail("AES-GCM");
    }
    // GCM is a stream mode: every byte in gives one byte out at once.
    if (size_t(len) != piece) fail("AES-GCM");
    done += piece;
  }
}

std::string AesGcmSealer::finish() {
  if (ctx_->finished) throw Error("AES-GCM: schon abgeschlossen");
  ctx_->finished = true;
  unsigned char rest[16];
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx_->c.get(), rest, &fin) != 1 || fin != 0) fail("AES-GCM");
  std::string tag(kGcmTag, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx_->c.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTag), tag.data()) != 1) {
    fail("AES-GCM");
  }
  return tag;
}

std::string aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                       std::string_view aad) {
  if (cipherAndTag.size() < kGcmTag) throw Error("AES-GCM: Daten zu kurz");
  CipherCtx ctx = gcmContext(key, nonce, false);
  std::string_view cipher = cipherAndTag.substr(0, cipherAndTag.size() - kGcmTag);
  std::string tag(cipherAndTag.substr(cipher.size()));
  addAad(ctx.get(), aad);
  std::string out(cipher.size(), '\0');
  int len = 0;
  if (!cipher.empty() &&
      EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(cipher), int(cipher.size())) != 1) {
    fail("AES-GCM");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTag), tag.data()) != 1) {
    fail("AES-GCM");
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) {
    ERR_clear_error();
    throw Error("Authentifizierung fehlgeschlagen");
  }
  out.resize(size_t(len + fin));
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  constexpr size_t kChunk = size_t(1) << 30;
  for (size_t done = 0; done < n; done += kChunk) {
    size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(bytes(out) + done, int(len)) != 1) {
      std::fputs("Zufallszahlengenerator fehlgeschlagen, Programm wird beendet\n", stderr);
      std::abort();
    }
  }
  return out;
}

bool secureRandomFill(unsigned char* out, size_t n) {
  return n <= size_t(INT32_MAX) && RAND_bytes(out, int(n)) == 1;
}

uint32_t randomBelow(uint32_t bound, RandomFill fill) {
  if (bound == 0) throw Error("Zufallszahl: leerer Bereich");
  // 2^32 mod bound, computed without 64-bit arithmetic: values below it would be drawn once
  // more often than the rest if kept.
  const uint32_t skip = uint32_t(-bound) % bound;
  for (;;) {
    unsigned char b[4];
    if (!fill(b, sizeof b)) throw Error("Zufallszahlengenerator fehlgeschlagen");
    uint32_t x = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (x >= skip) return x % bound;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelkar
