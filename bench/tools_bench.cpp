// The encryption of one push message (wpEncrypt) with a 4 KiB payload, the largest the relay
// sends, beside what OpenSSL needs at least for it in the same run: one P-256 key generation
// and one ECDH derivation with the subscriber's point. The rest of wpEncrypt is four HMAC
// runs of HKDF and one AES-128-GCM over the payload, so it should stay within 1.3 times the
// reference.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <string>

#include "base/crypto.h"
#include "bench_support.h"
#include "tools/webpush.h"

namespace {

using namespace pelkar;

constexpr int kRounds = 200;

// Generation and derivation in plain EVP calls, as a program without our helpers makes them.
size_t opensslReference(const std::string& uaPoint) {
  EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  char curve[] = "prime256v1";
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, uaPoint.data(), uaPoint.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
  unsigned char secret[32];
  size_t len = sizeof secret;
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, peer);
  EVP_PKEY_derive(dctx, secret, &len);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_free(mine);
  return len;
}

}  // namespace

int main() {
  const std::string ua = P256Key::generate().publicPoint();
  const std::string auth = randomBytes(16);
  const std::string payload(kWpMaxPlain, 'x');  // with its header the body fills 4 KiB
  size_t bytes = 0, derived = 0;
  const double encrypt = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kRounds; ++i) bytes += wpEncrypt(payload, ua, auth).size();
      },
      7);
  const double reference = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kRounds; ++i) derived += opensslReference(ua);
      },
      7);
  std::printf(
      "Web-Push-Verschlüsselung (%zu Byte Nutzlast): %.1f µs je Nachricht; "
      "P-256-Schlüsselerzeugung und ECDH mit OpenSSL %.1f µs; Faktor %.2f (Ziel höchstens 1.3)\n",
      payload.size(), encrypt / kRounds * 1e6, reference / kRounds * 1e6, encrypt / reference);
  return bytes == 0 || derived == 0 ? 1 : 0;
}
