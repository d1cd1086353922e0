/*
 * Wraps OpenSSL behind functions on byte strings: digests, HMAC and HKDF, PBKDF2, AES-GCM, random
 * numbers, P-256, Ed25519 and file hashes. HKDF runs on the HMAC helper, and the whole-buffer,
 * multi-piece and streaming GCM sealers start from the same context setup. Failures inside OpenSSL
 * become an Error, largely through fail, while the verify functions answer a bad signature with
 * false. Fetched algorithms and the curve's parameters are made once and shared between threads;
 * the HMAC context, the key generation context and the batch of random bytes belong to one thread
 * each.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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
// The tag follows the ciphertext in sealed data, so 100 bytes of plain text become 116.
constexpr size_t kGcmTag = 16;

// Quotes the oldest entry of the thread's OpenSSL error queue and then empties the queue, so that
// a later failure is not reported with a leftover reason. With nothing queued the text ends after
// `what`, as in "Kryptofehler: HMAC".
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
// Chosen for a non-const std::string. OpenSSL writes straight through the pointer, so the string
// must have its full size beforehand.
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The buffer's size comes from the digest itself, so one body serves SHA-256 (32 bytes), SHA-1
// (20) and MD5 (16).
std::string digest(const EVP_MD* md, std::string_view data) {
  std::string out(size_t(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, md, nullptr) != 1) {
    fail("Hashfunktion");
  }
  out.resize(len);
  return out;
}

// A GCM context with a key of `keySize` bytes: 32 for AES-256, 16 for AES-128.
CipherCtx gcmContext(std::string_view key, std::string_view nonce, bool encrypt,
                     size_t keySize = kGcmKey) {
  // EVP_CipherInit_ex takes no lengths and reads as many key and nonce bytes as the cipher wants,
  // so both sizes must be checked before it sees the pointers.
  if (key.size() != keySize) {
    throw Error(keySize == kGcmKey ? "AES-GCM: Schlüssel muss 32 Bytes lang sein"
                                   : "AES-GCM: Schlüssel muss 16 Bytes lang sein");
  }
  if (nonce.size() != kGcmNonce) throw Error("AES-GCM: Nonce muss 12 Bytes lang sein");
  // Both ciphers are fetched on the first call, whichever size it asks for. A failed fetch stays
  // null, and each later use of that size then fails too.
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  const EVP_CIPHER* const cipher = keySize == kGcmKey ? aes256 : aes128;
  if (!cipher) fail("AES-GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-GCM");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) !=
      1) {
    fail("AES-GCM");
  }
  return ctx;
}

// The null output pointer tells EVP that these bytes are associated data: covered by the tag, but
// not encrypted. This has to run after key and nonce are set and before the first byte of text.
void addAad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  int len = 0;
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1) {
    fail("AES-GCM");
  }
}

}  // namespace

std::string sha256(std::string_view data) {
  // The language initialises a local static once, even when several threads arrive together. A
  // failed fetch is kept as null and reported on every call.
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

std::string md5(std::string_view data) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md) fail("MD5");
  return digest(md, data);
}

namespace {

// An HMAC-SHA256 context with its digest set, made once per thread: making and configuring
// one looks the digest up by name, which costs more than the MAC of a short input, and HKDF
// takes several MACs in a row.
EVP_MAC_CTX* threadHmac() {
  // `mac` is shared by all threads, `ctx` is this thread's own. The returned pointer stays owned
  // here: a caller must neither free it nor pass it to another thread.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fail("HMAC");
  thread_local std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(nullptr, EVP_MAC_CTX_free);
  if (!ctx) {
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> made(EVP_MAC_CTX_new(mac),
                                                              EVP_MAC_CTX_free);
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1) fail("HMAC");
    // Stored only once it is configured, so a failure above leaves `ctx` empty and the thread's
    // next call starts over.
    ctx = std::move(made);
  }
  return ctx.get();
}

// The 32-byte HMAC-SHA256 under `key` of the parts one after the other, into `out`.
void hmacParts(std::string_view key, std::initializer_list<std::string_view> parts,
               unsigned char* out) {
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  EVP_MAC_CTX* ctx = threadHmac();
  const unsigned char* k = key.empty() ? &kEmpty : bytes(key);
  // Starts a new MAC under this key and drops whatever an earlier call left in the context, even
  // one that threw halfway. The digest set in threadHmac stays.
  if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1) fail("HMAC");
  // The boundaries between parts leave no trace: {"ab", "c"} and {"abc"} give the same MAC. Where
  // they matter, the parts themselves must carry them.
  for (std::string_view part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, bytes(part), part.size()) != 1) fail("HMAC");
  }
  size_t len = 0;
  if (EVP_MAC_final(ctx, out, &len, 32) != 1 || len != 32) fail("HMAC");
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  hmacParts(key, {data}, bytes(out));
  return out;
}

// RFC 5869 over HMAC-SHA256 directly: a run of OpenSSL's HKDF makes and configures a KDF
// and a MAC context each time, which costs several times the two or three MACs it takes.
std::string hkdfExtractSha256(std::string_view salt, std::string_view ikm) {
  // RFC 5869 reads a missing salt as HashLen zero bytes.
  static const char kZeroSalt[32] = {};
  if (salt.empty()) salt = std::string_view(kZeroSalt, sizeof kZeroSalt);
  // The salt is the HMAC key and the input keying material the message; swapped, the result would
  // no longer match other HKDF implementations.
  return hmacSha256(salt, ikm);
}

std::string hkdfExpandSha256(std::string_view prk, std::string_view info, size_t length) {
  // The block counter is a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in all, are
  // the most it can number.
  if (length > 255 * 32) throw Error("HKDF: angeforderte Länge zu groß");
  if (length == 0) return std::string();
  if (prk.size() < 32) throw Error("HKDF: Schlüssel zu kurz");
  std::string out(length, '\0');
  unsigned char block[32];
  std::string_view previous;
  // Each block is the MAC of the block before it, `info` and the counter. For 42 bytes the first
  // pass copies 32 and the second 10, where the loop breaks; for 64 bytes it ends through its
  // condition after two full blocks.
  for (size_t done = 0, i = 1; done < length; ++i) {
    const char counter = char(i);
    hmacParts(prk, {previous, info, std::string_view(&counter, 1)}, block);
    const size_t n = std::min<size_t>(32, length - done);
    std::memcpy(out.data() + done, block, n);
    if (n < 32) break;
    // The view points into `out`, which got its full size up front and is not reallocated, so it
    // stays valid for the next pass.
    previous = std::string_view(out.data() + done, 32);
    done += n;
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  // Tested before the extraction too, so an excessive length throws before a PRK exists that would
  // need wiping.
  if (length > 255 * 32) throw Error("HKDF: angeforderte Länge zu groß");
  if (length == 0) return std::string();
  std::string prk = hkdfExtractSha256(salt, ikm);
  std::string out = hkdfExpandSha256(prk, info, length);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

// OpenSSL's PKCS5_PBKDF2_HMAC sets the HMAC up again through the provider layer on every
// round, which costs more than the two compressions a round needs. Here the inner and outer
// pad states are hashed once per call and each round runs exactly two SHA-256 compressions
// on a copy of them; the low-level SHA-256 interface is the one that gives such a copy (it is
// deprecated in OpenSSL 3, hence the local suppression) and uses the CPU's SHA extensions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {

// Writes the eight state words out as the 32 digest bytes without adding padding or running
// another compression. That gives a finished hash only because the block just compressed already
// carried its padding.
void putBigEndian(const SHA256_CTX& c, unsigned char* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<unsigned char>(c.h[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(c.h[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(c.h[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(c.h[i]);
  }
}

// A block holding a 32-byte message after 64 bytes already hashed: the message, the 0x80
// marker, zeros and the total length of 96 bytes in bits.
void padShortBlock(unsigned char* block) {
  // Touches only bytes 32 to 63 and leaves the first half for the message. The length field is
  // big-endian: 96 * 8 = 768 = 0x0300, so byte 62 is 0x03 and byte 63 stays 0.
  std::memset(block + 32, 0, 32);
  block[32] = 0x80;
  block[62] = 0x03;  // 768 bits
}

}  // namespace

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t length) {
  if (iterations < 1) throw Error("PBKDF2: Iterationszahl muss mindestens 1 sein");
  if (length > size_t(INT_MAX)) throw Error("PBKDF2: angeforderte Länge zu groß");
  std::string out(length, '\0');
  if (length == 0) return out;

  // HMAC's key block: a password of up to 64 bytes is used as it stands and filled with zeros, a
  // longer one is replaced by its hash. One of 65 bytes thus becomes 32 hash bytes and 32 zeros.
  unsigned char key[64] = {};
  if (password.size() > sizeof key) {
    SHA256(bytes(password), password.size(), key);
  } else if (!password.empty()) {
    std::memcpy(key, password.data(), password.size());
  }
  unsigned char pad[64];
  SHA256_CTX inner, outer, work;
  // After its pad each state has compressed exactly one 64-byte block and holds no buffered bytes.
  // The bare SHA256_Transform calls below depend on that.
  for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);

  unsigned char innerBlock[64], outerBlock[64], acc[32];
  padShortBlock(innerBlock);
  padShortBlock(outerBlock);
  // Each pass yields one output block at the full iteration count. For 48 bytes index 1 gives 32
  // bytes and index 2 the remaining 16, so the second block doubles the work.
  for (size_t done = 0, index = 1; done < length; done += 32, ++index) {
    // U1 = HMAC(password, salt || INT(index)) through the general path.
    const unsigned char be[4] = {
        static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
        static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    work = inner;
    SHA256_Update(&work, salt.data(), salt.size());
    SHA256_Update(&work, be, sizeof be);
    // Only the first 32 bytes are overwritten, here and in innerBlock, so the padding placed once
    // by padShortBlock holds for every round.
    SHA256_Final(outerBlock, &work);
    work = outer;
    SHA256_Update(&work, outerBlock, 32);
    SHA256_Final(innerBlock, &work);
    std::memcpy(acc, innerBlock, 32);
    for (int round = 1; round < iterations; ++round) {
      // Copying the struct goes back to the state after the pad. From the second round on the
      // message is the previous 32-byte result, which fills one block together with its padding,
      // so a single transform replaces update and final.
      work = inner;
      SHA256_Transform(&work, innerBlock);
      putBigEndian(work, outerBlock);
      work = outer;
      SHA256_Transform(&work, outerBlock);
      putBigEndian(work, innerBlock);
      // The output block is the XOR of all rounds' results. With one iteration the loop does not
      // run and `acc` stays the first result.
      for (int j = 0; j < 32; ++j) acc[j] ^= innerBlock[j];
    }
    std::memcpy(out.data() + done, acc, std::min<size_t>(32, length - done));
  }
  // A plain memset of locals about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not. The pads and hash states derive from the password and are wiped like the key block.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&work, sizeof work);
  OPENSSL_cleanse(innerBlock, sizeof innerBlock);
  OPENSSL_cleanse(outerBlock, sizeof outerBlock);
  OPENSSL_cleanse(acc, sizeof acc);
  return out;
}
#pragma GCC diagnostic pop

namespace {

// Returns the ciphertext with its tag, but not the nonce, which the caller must keep for opening.
// A nonce must not be used twice under one key: GCM would then reveal the XOR of the two texts and
// lose its protection against forgery.
std::string gcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                    std::string_view aad, size_t keySize) {
  CipherCtx ctx = gcmContext(key, nonce, true, keySize);
  addAad(ctx.get(), aad);
  std::string out(plain.size() + kGcmTag, '\0');
  int len = 0;
  // An empty text skips the update and yields the 16-byte tag alone, which still covers the
  // associated data.
  if (!plain.empty() &&
      EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(plain), int(plain.size())) != 1) {
    fail("AES-GCM");
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) fail("AES-GCM");
  size_t cipherLen = size_t(len + fin);
  // The tag exists only after EVP_CipherFinal_ex, so these two calls cannot change places.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTag), bytes(out) + cipherLen) !=
      1) {
    fail("AES-GCM");
  }
  out.resize(cipherLen + kGcmTag);
  return out;
}

// Declared ahead because the public openers call it before its definition further down, in the
// same unnamed namespace.
std::string gcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                    std::string_view aad, size_t keySize);

}  // namespace

std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                       std::string_view aad) {
  return gcmSeal(key, nonce, plain, aad, kGcmKey);
}

std::string aes128GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                          std::string_view aad) {
  return gcmSeal(key, nonce, plain, aad, 16);
}

void aesGcmSealTo(std::string_view key, std::string_view nonce,
                  std::initializer_list<std::string_view> plain, std::string_view aad, char* out) {
  // The pieces are sealed as if joined, giving the same bytes as aesGcmSeal on the whole text.
  // `out` must have room for the sum of their lengths plus 16, and may be partly written when this
  // throws.
  CipherCtx ctx = gcmContext(key, nonce, true, kGcmKey);
  addAad(ctx.get(), aad);
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (std::string_view piece : plain) {
    while (!piece.empty()) {
      // EVP takes int lengths; GCM gives one byte out for every byte in, at once.
      const size_t n = std::min(piece.size(), size_t(1) << 30);
      int len = 0;
      if (EVP_CipherUpdate(ctx.get(), o, &len, bytes(piece), int(n)) != 1 || size_t(len) != n) {
        fail("AES-GCM");
      }
      o += n;
      piece.remove_prefix(n);
    }
  }
  int fin = 0;
  // Final has nothing left to deliver, so `o` still stands just behind the ciphertext, which is
  // where the tag goes.
  if (EVP_CipherFinal_ex(ctx.get(), o, &fin) != 1 || fin != 0) fail("AES-GCM");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTag), o) != 1) fail("AES-GCM");
}

// The flag turns a call after finish() into an Error before it can reach the completed cipher
// context.
struct AesGcmSealer::Ctx {
  CipherCtx c;
  bool finished = false;
};

// Leaves gcmContext at its default key size, so only 32-byte keys are accepted here.
AesGcmSealer::AesGcmSealer(std::string_view key, std::string_view nonce, std::string_view aad)
    : ctx_(std::make_unique<Ctx>(Ctx{gcmContext(key, nonce, true)})) {
  addAad(ctx_->c.get(), aad);
}

AesGcmSealer::~AesGcmSealer() = default;

// Replaces the contents of `out` instead of appending. The pieces in call order, followed by the
// tag from finish(), equal what aesGcmSeal returns for the whole text.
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
  // Set before the calls that can throw, so a sealer whose finish failed accepts no more data
  // either.
  ctx_->finished = true;
  // EVP wants room for trailing bytes even though GCM leaves none. A nonzero `fin` would be
  // ciphertext that the caller never receives, hence the failure.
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
  return gcmOpen(key, nonce, cipherAndTag, aad, kGcmKey);
}

std::string aes128GcmOpen(std::string_view key, std::string_view nonce,
                          std::string_view cipherAndTag, std::string_view aad) {
  return gcmOpen(key, nonce, cipherAndTag, aad, 16);
}

namespace {

std::string gcmOpen(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                    std::string_view aad, size_t keySize) {
  // Exactly 16 bytes are valid: the tag of an empty text, which opens to an empty string if it
  // matches.
  if (cipherAndTag.size() < kGcmTag) throw Error("AES-GCM: Daten zu kurz");
  CipherCtx ctx = gcmContext(key, nonce, false, keySize);
  std::string_view cipher = cipherAndTag.substr(0, cipherAndTag.size() - kGcmTag);
  std::string tag(cipherAndTag.substr(cipher.size()));
  addAad(ctx.get(), aad);
  std::string out(cipher.size(), '\0');
  int len = 0;
  if (!cipher.empty() &&
      EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(cipher), int(cipher.size())) != 1) {
    fail("AES-GCM");
  }
  // The expected tag has to be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTag), tag.data()) != 1) {
    fail("AES-GCM");
  }
  int fin = 0;
  // Until this call succeeds `out` holds unverified text, and the throw discards it. A wrong key,
  // nonce or associated data and a changed byte all end in this one message.
  if (EVP_CipherFinal_ex(ctx.get(), bytes(out) + len, &fin) != 1) {
    ERR_clear_error();
    throw Error("Authentifizierung fehlgeschlagen");
  }
  out.resize(size_t(len + fin));
  return out;
}

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length, so a large request is split: 2.5 GiB takes three calls, the
  // last for 0.5 GiB.
  constexpr size_t kChunk = size_t(1) << 30;
  for (size_t done = 0; done < n; done += kChunk) {
    size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(bytes(out) + done, int(len)) != 1) {
      // Ends the process instead of throwing, so no caller can catch the failure and go on with
      // the zero bytes in `out`.
      std::fputs("Zufallszahlengenerator fehlgeschlagen, Programm wird beendet\n", stderr);
      std::abort();
    }
  }
  return out;
}

namespace {

// Bumped in a forked child, so that it never hands out bytes its parent fetched already.
std::atomic<uint64_t> gRandForks{0};

}  // namespace

std::string randHexN(size_t n) {
  constexpr size_t kBatch = 640, kMaxBatched = 32;
  // Longer requests bypass the batch. One batch of 640 bytes serves 40 requests of 16 bytes or 20
  // of the largest batched size, 32.
  if (n > kMaxBatched) return hexEncode(randomBytes(n));
  static const bool watched = [] {
    // Only the child handler is given, so the parent's counter keeps its value and the parent goes
    // on using its batch.
    pthread_atfork(nullptr, nullptr, [] { gRandForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  thread_local std::string batch;
  thread_local size_t used = 0;
  thread_local uint64_t fork = 0;
  const uint64_t now = gRandForks.load(std::memory_order_relaxed);
  // Refills on the thread's first use, when too little is left, and after a fork, where the child
  // inherits the batch but sees a new counter. Leftovers are dropped, not joined: with 630 bytes
  // used, a request for 16 fetches a new batch.
  if (used + n > batch.size() || fork != now) {
    batch = randomBytes(kBatch);
    used = 0;
    fork = now;
  }
  std::string hex = hexEncode(std::string_view(batch).substr(used, n));
  used += n;
  return hex;
}

// Leaves a failure to the caller, unlike randomBytes. Lengths above INT_MAX are refused because
// RAND_bytes takes an int.
bool secureRandomFill(unsigned char* out, size_t n) {
  return n <= size_t(INT_MAX) && RAND_bytes(out, int(n)) == 1;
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
    // With bound 10, 2^32 mod 10 is 6: the values 0 to 5 are drawn again, and the other 4294967290
    // spread evenly over ten results. For a power of two `skip` is 0 and the first draw counts.
    if (x >= skip) return x % bound;
  }
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length returns at once and so shows in the timing. For equal lengths the time
  // does not depend on where the contents first differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- P-256 ----

namespace {

constexpr size_t kP256Scalar = 32;
// An uncompressed point is the byte 0x04 and the coordinates X and Y of 32 bytes each: 1 + 32 + 32
// = 65.
constexpr size_t kP256Point = 65;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BnFree {
  // Overwrites the number before freeing it, as fromScalar keeps a private scalar in a Bn.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigFree>;

// Not const, because OSSL_PARAM_construct_utf8_string takes a plain char pointer.
char kCurveName[] = "prime256v1";

// The group is only read after it is made, which OpenSSL allows from any thread.
const EC_GROUP* p256Group() {
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!group) fail("P-256");
  return group;
}

// Builds an EVP key from its parts; `priv` may be null for a public key alone.
Pkey p256FromData(const BIGNUM* priv, std::string_view pub) {
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                 OSSL_PARAM_BLD_free);
  // The builder only notes where `pub` and `priv` lie; OSSL_PARAM_BLD_to_param copies them. Both
  // must therefore live until that call.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    fail("P-256");
  }
  std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                            OSSL_PARAM_free);
  if (!params) fail("P-256");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection has to match the parameters pushed above: a key pair when there is a scalar,
  // otherwise the public key alone.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    fail("P-256");
  }
  return Pkey(key);
}

// The curve's parameters as a key without key material, made once and only read afterwards.
// Keys made from it copy its group; a key built from the curve's name computes the group's
// Montgomery constants anew each time, which costs more than the key's own arithmetic.
EVP_PKEY* p256Params() {
  // If the initialiser throws, the static counts as not yet initialised and the next call tries
  // again.
  static EVP_PKEY* const params = [] {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM group[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), group) != 1 || EVP_PKEY_paramgen(ctx.get(), &key) != 1) {
      fail("P-256");
    }
    return key;
  }();
  return params;
}

// The public key of an uncompressed point, or nothing when the point is not on the curve.
Pkey p256PublicKey(std::string_view point) {
  // Accepts the uncompressed form only. A compressed point of 33 bytes is turned away here,
  // although OpenSSL could decode it.
  if (point.size() != kP256Point || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
  Pkey key(EVP_PKEY_new());
  // The key must know its curve before an encoded point can be set, so the parameters are copied
  // in first.
  if (!key || EVP_PKEY_copy_parameters(key.get(), p256Params()) != 1) fail("P-256");
  // The decoder refuses coordinates outside the field and points off the curve, as
  // p256ValidPoint does; a second decode beforehand would only repeat that check.
  if (EVP_PKEY_set1_encoded_public_key(key.get(), bytes(point), point.size()) != 1) {
    // A bad point is an ordinary answer here. Clearing the queue keeps fail from quoting it later
    // for an unrelated error.
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

std::string pointBytes(const EC_POINT* pt) {
  std::string out(kP256Point, '\0');
  if (EC_POINT_point2oct(p256Group(), pt, POINT_CONVERSION_UNCOMPRESSED, bytes(out), out.size(),
                         nullptr) != kP256Point) {
    fail("P-256");
  }
  return out;
}

}  // namespace

P256Key P256Key::generate() {
  // One generation context per thread: making one looks up the key type's implementation,
  // which costs a good part of a generation, and a context makes any number of keys.
  thread_local PkeyCtx ctx;
  if (!ctx) {
    PkeyCtx made(EVP_PKEY_CTX_new_from_pkey(nullptr, p256Params(), nullptr));
    if (!made || EVP_PKEY_keygen_init(made.get()) != 1) fail("P-256-Schlüsselerzeugung");
    ctx = std::move(made);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail("P-256-Schlüsselerzeugung");
  P256Key k;
  // From here on `k` owns the raw key, so the failure path below frees it too.
  k.key_.reset(raw, EVP_PKEY_free);
  // The encoded point of a generated key is uncompressed unless asked otherwise.
  k.pub_.assign(kP256Point, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, bytes(k.pub_), k.pub_.size(),
                                      &len) != 1 ||
      len != kP256Point || k.pub_[0] != 0x04) {
    fail("P-256-Schlüsselerzeugung");
  }
  return k;
}

P256Key P256Key::fromScalar(std::string_view scalar) {
  if (scalar.size() != kP256Scalar) throw Error("P-256: privater Schlüssel muss 32 Byte lang sein");
  Bn d(BN_bin2bn(bytes(scalar), int(scalar.size()), nullptr));
  if (!d) fail("P-256");
  const EC_GROUP* group = p256Group();
  // Valid scalars run from 1 to the group order minus 1. Zero has no usable public point, and
  // larger values would only repeat the key of their remainder.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    throw Error("P-256: privater Schlüssel außerhalb des gültigen Bereichs");
  }
  Point pt(EC_POINT_new(group));
  // With the scalar in this position and no further point, the call multiplies the curve's
  // generator, which gives the public point.
  if (!pt || EC_POINT_mul(group, pt.get(), d.get(), nullptr, nullptr, nullptr) != 1) fail("P-256");
  P256Key k;
  k.pub_ = pointBytes(pt.get());
  k.key_.reset(p256FromData(d.get(), k.pub_).release(), EVP_PKEY_free);
  return k;
}

std::string P256Key::ecdh(std::string_view peerPoint) const {
  Pkey peer = p256PublicKey(peerPoint);
  if (!peer) throw Error("kein gültiger P-256-Punkt");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // The point is on the curve, which on P-256 (cofactor 1) is the whole check of a peer's
  // key; the library's own check would repeat it with a multiplication by the group order.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    fail("ECDH");
  }
  // The result is the X coordinate of the shared point at its full 32 bytes, leading zeros
  // included. It is not uniformly distributed, so it should go through a derivation such as
  // hkdfSha256 before serving as a key.
  std::string out(kP256Scalar, '\0');
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != kP256Scalar) fail("ECDH");
  return out;
}

std::string P256Key::signSha256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                    nullptr) != 1) {
    fail("ECDSA");
  }
  size_t len = 0;
  // The first call only asks for the largest possible length. The second signs and sets `len` to
  // the real one, which can be shorter; without the resize ecdsaDerToRs would refuse the extra
  // bytes.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) fail("ECDSA");
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), bytes(der), &len, bytes(data), data.size()) != 1) fail("ECDSA");
  der.resize(len);
  return ecdsaDerToRs(der);
}

bool p256ValidPoint(std::string_view point) {
  if (point.size() != kP256Point || static_cast<unsigned char>(point[0]) != 0x04) return false;
  Point pt(EC_POINT_new(p256Group()));
  if (!pt) fail("P-256");
  // The decoder refuses coordinates outside the field and points off the curve.
  const bool ok =
      EC_POINT_oct2point(p256Group(), pt.get(), bytes(point), point.size(), nullptr) == 1;
  ERR_clear_error();
  return ok;
}

bool p256VerifySha256(std::string_view point, std::string_view data, std::string_view rs) {
  // A wrong length, an unusable point and a signature that does not match all return false; an
  // Error means that OpenSSL itself failed.
  if (rs.size() != 2 * kP256Scalar) return false;
  Pkey key = p256PublicKey(point);
  if (!key) return false;
  const std::string der = ecdsaRsToDer(rs);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                      nullptr) != 1) {
    fail("ECDSA");
  }
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only a comparison with 1 is a valid test.
  const bool ok =
      EVP_DigestVerify(ctx.get(), bytes(der), der.size(), bytes(data), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string ecdsaDerToRs(std::string_view der, size_t half) {
  const unsigned char* p = bytes(der);
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  // Parsing moves `p` behind the signature. Unless that is the end of the input, bytes follow it
  // and the whole is refused.
  if (!sig || p != bytes(der) + der.size()) {
    ERR_clear_error();
    throw Error("ECDSA: Signatur nicht lesbar");
  }
  std::string out(2 * half, '\0');
  // DER integers vary in length: a zero byte goes in front when the top bit is set, and leading
  // zeros are dropped. BN_bn2binpad pads each back to `half` bytes and returns -1 when the number
  // does not fit.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes(out), int(half)) != int(half) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes(out) + half, int(half)) != int(half)) {
    ERR_clear_error();
    throw Error("ECDSA: Signatur zu lang");
  }
  return out;
}

std::string ecdsaRsToDer(std::string_view rs) {
  if (rs.empty() || rs.size() % 2 != 0)
    throw Error("ECDSA: Signatur muss r und s gleich lang haben");
  const int half = int(rs.size() / 2);
  BIGNUM* r = BN_bin2bn(bytes(rs), half, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(rs) + half, half, nullptr);
  EcdsaSig sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes over `r` and `s` only when it succeeds, so on failure they are freed by
  // hand. BN_free accepts null.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    fail("ECDSA");
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which must then go back through
  // OPENSSL_free.
  unsigned char* out = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &out);
  if (len <= 0) fail("ECDSA");
  std::string der(reinterpret_cast<char*>(out), size_t(len));
  OPENSSL_free(out);
  return der;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // No destructor runs for an object whose constructor throws, so the context is freed here.
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx_);
    fail("SHA-256");
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fail("SHA-256");
}

// Ends the digest. The context is not set up again, so neither update nor a second finishHex may
// follow.
std::string Sha256Stream::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) fail("SHA-256");
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string sha256FileHex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message can change errno.
    const int err = errno;
    throw Error(path + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
  }
  // Closes the descriptor on every way out, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256");
  std::string buf(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw Error(path + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
    }
    // Zero means the end of the file; a short read just feeds fewer bytes and goes on. An empty
    // file gives the hash of no data.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1) fail("SHA-256");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) fail("SHA-256");
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace pelkar

namespace pelkar {

namespace {

constexpr size_t kEdSeed = 32, kEdPub = 32, kEdSig = 64;

Pkey edPrivate(std::string_view seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) throw Error("Ed25519: Schlüssel nicht verwendbar");
  return key;
}

}  // namespace

Ed25519Keys ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEdSeed) throw Error("Ed25519: Schlüssel hat die falsche Länge");
  Pkey key = edPrivate(seed);
  std::string pub(kEdPub, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEdPub) {
    throw Error("Ed25519: öffentlicher Schlüssel nicht ableitbar");
  }
  // The private form is 64 bytes, the seed followed by the public key. ed25519Sign accepts this
  // form as well as the bare seed.
  return Ed25519Keys{pub, std::string(seed) + pub};
}

Ed25519Keys ed25519Generate() {
  std::string seed = randomBytes(kEdSeed);
  Ed25519Keys keys = ed25519FromSeed(seed);
  // Wipes only the local copy. The seed lives on in the first half of the returned private key,
  // which is the caller's to protect.
  OPENSSL_cleanse(seed.data(), seed.size());
  return keys;
}

std::string ed25519Sign(std::string_view priv, std::string_view msg) {
  if (priv.size() != kEdSeed && priv.size() != kEdSeed + kEdPub) {
    throw Error("Ed25519: Schlüssel hat die falsche Länge");
  }
  const std::string_view seed = priv.substr(0, kEdSeed);
  Pkey key = edPrivate(seed);
  if (priv.size() == kEdSeed + kEdPub) {
    // A key whose halves do not belong together would sign with a public part that no
    // verifier holds.
    std::string pub(kEdPub, '\0');
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    if (len != kEdPub || CRYPTO_memcmp(pub.data(), priv.data() + kEdSeed, kEdPub) != 0) {
      throw Error("Ed25519: Schlüssel passt nicht zu seinem öffentlichen Teil");
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(kEdSig, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the message goes in
  // whole, in one call; there is no piecewise update.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != kEdSig) {
    throw Error("Ed25519: Signieren fehlgeschlagen");
  }
  return sig;
}

bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  // Lengths are settled first, and a key that OpenSSL rejects also gives false. Unlike
  // p256VerifySha256, a failing context setup is answered with false here, not with an Error.
  if (pub.size() != kEdPub || sig.size() != kEdSig) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace pelkar
