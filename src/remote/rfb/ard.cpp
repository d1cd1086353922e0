#include "remote/rfb/ard.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/error.h"

namespace pelkar {
namespace {

struct ArdBNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ArdCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using ArdBN = std::unique_ptr<BIGNUM, ArdBNFree>;

ArdBN ardNewBN() {
  ArdBN b(BN_new());
  if (!b) throw Error("Apple-Anmeldung: kein Speicher");
  return b;
}

ArdBN ardFromBytes(std::string_view b) {
  ArdBN n(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), int(b.size()), nullptr));
  if (!n) throw Error("Apple-Anmeldung: kein Speicher");
  return n;
}

// A private value uniformly from 1 to p - 2.
ArdBN ardPrivate(const BIGNUM* p) {
  ArdBN range = ardNewBN(), x = ardNewBN();
  if (!BN_copy(range.get(), p) || !BN_sub_word(range.get(), 2) ||
      BN_priv_rand_range(x.get(), range.get()) != 1 || !BN_add_word(x.get(), 1)) {
    throw Error("Apple-Anmeldung: Zufallszahl fehlgeschlagen");
  }
  return x;
}

ArdBN ardModExp(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* mod) {
  std::unique_ptr<BN_CTX, ArdCtxFree> ctx(BN_CTX_new());
  ArdBN out = ardNewBN();
  if (!ctx || BN_mod_exp(out.get(), base, exp, mod, ctx.get()) != 1) {
    throw Error("Apple-Anmeldung: Rechenfehler");
  }
  return out;
}

std::string ardMD5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr) != 1) {
    throw Error("Apple-Anmeldung: MD5 nicht verfügbar");
  }
  return std::string(reinterpret_cast<char*>(d), n);
}

// A field of the decrypted block: up to its first zero byte, or all of it without one.
std::string ardField(std::string_view b) {
  size_t z = b.find('\0');
  return std::string(z == std::string_view::npos ? b : b.substr(0, z));
}

}  // namespace

std::string padBig(const BIGNUM* n, size_t size) {
  std::string all(size_t(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(all.data()));
  if (all.size() >= size) return all.substr(all.size() - size);
  return std::string(size - all.size(), '\0') + all;
}

std::string ardCredBlock(std::string_view user, std::string_view password) {
  if (user.size() > 63 || password.size() > 63) {
    throw Error("Benutzername/Kennwort für die Bildschirmfreigabe zu lang (max. 63 Zeichen)");
  }
  std::string block = randomBytes(128);
  std::memcpy(block.data(), user.data(), user.size());
  block[user.size()] = '\0';
  std::memcpy(block.data() + 64, password.data(), password.size());
  block[64 + password.size()] = '\0';
  return block;
}

std::string ecbCrypt(std::string_view key, std::string_view data, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (!cipher) throw Error("AES: ungültige Schlüssellänge");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw Error("AES: Schlüssel unbrauchbar");
  }
  std::string out(data.size(), '\0');
  const size_t whole = data.size() / 16 * 16;
  int n = 0;
  if (whole > 0 &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), int(whole)) != 1) {
    throw Error("AES: Verschlüsselung fehlgeschlagen");
  }
  return out;
}

void ardClientAuth(rfbReader& r, Conn& conn, std::string_view user, std::string_view password) {
  const uint16_t g = r.u16();
  const uint16_t L = r.u16();
  if (L < 64 || L > 512 || g < 2) throw Error("Apple-Anmeldung: ungültige Schlüsselparameter");
  ArdBN p = ardFromBytes(r.bytes(L));
  ArdBN Y = ardFromBytes(r.bytes(L));
  // A modulus of three or less leaves no private value to choose.
  if (BN_num_bits(p.get()) < 3) throw Error("Apple-Anmeldung: ungültige Schlüsselparameter");
  ArdBN gen = ardNewBN();
  BN_set_word(gen.get(), g);
  ArdBN x = ardPrivate(p.get());
  ArdBN X = ardModExp(gen.get(), x.get(), p.get());
  ArdBN K = ardModExp(Y.get(), x.get(), p.get());
  const std::string key = ardMD5(padBig(K.get(), L));
  std::string msg = ecbCrypt(key, ardCredBlock(user, password), true);
  msg += padBig(X.get(), L);
  conn.write(msg);
}

bool ardServerAuth(Conn& conn, rfbReader& r, std::string_view user, std::string_view password) {
  ArdBN p(BN_get_rfc2409_prime_1024(nullptr));
  if (!p) throw Error("Apple-Anmeldung: kein Speicher");
  ArdBN gen = ardNewBN();
  BN_set_word(gen.get(), 2);
  ArdBN x = ardPrivate(p.get());
  ArdBN X = ardModExp(gen.get(), x.get(), p.get());
  std::string msg;
  rfbPut16(msg, 2);
  rfbPut16(msg, 128);
  msg += padBig(p.get(), 128);
  msg += padBig(X.get(), 128);
  conn.write(msg);
  const std::string in = r.bytes(256);
  ArdBN Y = ardFromBytes(std::string_view(in).substr(128));
  ArdBN K = ardModExp(Y.get(), x.get(), p.get());
  const std::string plain = ecbCrypt(ardMD5(padBig(K.get(), 128)), in.substr(0, 128), false);
  const std::string gotUser = ardField(std::string_view(plain).substr(0, 64));
  const std::string gotPass = ardField(std::string_view(plain).substr(64, 64));
  bool userOK =
      gotUser.size() == user.size() && CRYPTO_memcmp(gotUser.data(), user.data(), user.size()) == 0;
  bool passOK = gotPass.size() == password.size() &&
                CRYPTO_memcmp(gotPass.data(), password.data(), password.size()) == 0;
  return !password.empty() && userOK && passOK;
}

}  // namespace pelkar
