// The cost of a password check against its floor, measured in the same run:
//   one check (600,000 iterations of PBKDF2-HMAC-SHA-256) vs. 600,000 raw HMAC-SHA-256
//   computations chained the way PBKDF2 chains them through EVP with the pads hashed once
//   (the floor of the EVP interface; the check itself runs the two compressions per round
//   without EVP's context copies, so it comes in under this)
//   our PBKDF2 vs. OpenSSL's PKCS5_PBKDF2_HMAC over the same input (which sets its HMAC up
//   again on every round)
//   the dummy check of an unknown user vs. a real check                 target ~= 1.0
//   checks per second on 8 threads (what a login flood can make the server spend)
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "base/encoding.h"
#include "bench_support.h"

namespace {

using namespace pelkar;
using bench::bestSeconds;

// HMAC-SHA-256 with the key's inner and outer pad hashed once up front, so that each
// round costs two compressions of its own plus two context copies, as in PBKDF2.
std::string rawHmacChain(std::string_view key, std::string_view salt, int rounds) {
  const EVP_MD* md = EVP_sha256();
  unsigned char k0[64] = {};
  std::copy(key.begin(), key.end(), k0);  // passwords here are shorter than a block
  unsigned char ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  EVP_DigestInit_ex(inner, md, nullptr);
  EVP_DigestUpdate(inner, ipad, 64);
  EVP_DigestInit_ex(outer, md, nullptr);
  EVP_DigestUpdate(outer, opad, 64);
  unsigned char u[32], t[32];
  unsigned int len = 0;
  std::string first(salt);
  first.append("\0\0\0\1", 4);
  auto mac = [&](const unsigned char* in, size_t n) {
    EVP_MD_CTX_copy_ex(work, inner);
    EVP_DigestUpdate(work, in, n);
    EVP_DigestFinal_ex(work, t, &len);
    EVP_MD_CTX_copy_ex(work, outer);
    EVP_DigestUpdate(work, t, 32);
    EVP_DigestFinal_ex(work, u, &len);
  };
  mac(reinterpret_cast<const unsigned char*>(first.data()), first.size());
  unsigned char acc[32];
  std::copy(u, u + 32, acc);
  for (int i = 1; i < rounds; ++i) {
    mac(u, 32);
    for (int j = 0; j < 32; ++j) acc[j] ^= u[j];
  }
  EVP_MD_CTX_free(work);
  EVP_MD_CTX_free(outer);
  EVP_MD_CTX_free(inner);
  return std::string(reinterpret_cast<char*>(acc), 32);
}

}  // namespace

int main() {
  const std::string password = "Korrekt-Pferd-Batterie-9";
  const std::string stored = hashPassword(password);
  const std::string salt = stored.substr(10, 22);  // "p2$600000$" + 22 characters

  volatile bool sink = false;
  double check = bestSeconds([&] { sink = checkPassword(stored, password); }, 5);
  double dummy = bestSeconds([&] { sink = checkPasswordDummy(password); }, 5);
  std::string floorKey;
  double floor =
      bestSeconds([&] { floorKey = rawHmacChain(password, salt, kPasswordIterations); }, 5);
  std::string opensslKey(32, '\0');
  const double openssl = bestSeconds(
      [&] {
        PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                          kPasswordIterations, EVP_sha256(), 32,
                          reinterpret_cast<unsigned char*>(opensslKey.data()));
      },
      5);
  (void)sink;

  const int threads = 8, perThread = 4;
  std::atomic<int> ok{0};
  double flood = bestSeconds(
      [&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) ok += checkPassword(stored, password) ? 1 : 0;
          });
        }
        for (std::thread& th : pool) th.join();
      },
      1);

  std::printf("auth: one password check           %8.1f ms\n", check * 1e3);
  std::printf("auth: 600,000 raw HMAC-SHA-256      %8.1f ms  (floor)\n", floor * 1e3);
  std::printf("auth: check / floor                 %8.2f\n", check / floor);
  std::printf("auth: PKCS5_PBKDF2_HMAC, same input   %8.1f ms\n", openssl * 1e3);
  std::printf("auth: check / PKCS5_PBKDF2_HMAC     %8.2f\n", check / openssl);
  std::printf("auth: dummy check / real check      %8.2f      target ~= 1.0\n", dummy / check);
  std::printf("auth: checks per second, %d threads %8.1f      (%u hardware threads, %d/%d ok)\n",
              threads, threads * perThread / flood, std::thread::hardware_concurrency(), ok.load(),
              threads * perThread);
  // The floor computes the same PBKDF2 block: a mismatch would mean it measured other work.
  if (stored.substr(33) != hexEncode(floorKey)) {
    std::fputs("auth: the floor does not compute the stored key\n", stderr);
    return 1;
  }
  if (stored.substr(33) != hexEncode(opensslKey)) {
    std::fputs("auth: OpenSSL does not compute the stored key\n", stderr);
    return 1;
  }
  return 0;
}
