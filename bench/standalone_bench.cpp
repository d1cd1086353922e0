// The encryption of one push message (wpEncrypt) with a 4 KiB payload, the largest the relay
// sends, beside what OpenSSL needs at least for it in the same run: one P-256 key generation
// and one ECDH derivation with the subscriber's point. The rest of wpEncrypt is four HMAC
// runs of HKDF and one AES-128-GCM over the payload, so it should stay within 1.3 times the
// reference.
//
// Then a batch of 500 messages through sendAll to the mock push service over loopback,
// beside 500 plain POSTs of bodies of the same size through the same HttpSession, eight at a
// time as the batch runs them. The plain POSTs carry the headers of a delivery with a token
// made beforehand, so that the mock checks and records them as it does the batch's: the
// difference is the relay's encryption and signing, and should stay within 1.5 times.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/http_exchange.h"
#include "bench_support.h"
#include "standalone/push_mock.h"
#include "standalone/push_relay.h"
#include "standalone/webpush.h"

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

constexpr size_t kBatch = 500;
constexpr size_t kPayload = 1024;

// Runs f(i) for i below n on `workers` threads, each taking the next index.
void inParallel(size_t n, size_t workers, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) f(i);
    });
  }
}

int batchBench() {
  pushMock mock;
  HttpServerOptions options;
  options.listen = "127.0.0.1:0";
  HttpServer server([&mock](ResponseWriter& w, Request& r) { mock.serveHTTP(w, r); }, options);
  server.start();
  const std::string base = "http://" + server.address();

  auto relay = newPushRelay(std::string(32, 'b'), "", server.address());
  relay->perMin = relay->bucket = 1e12;  // the limits are not what is measured
  auto key = std::make_shared<const vapidKey>(
      vapidParse(base64RawUrlEncode(randomBytes(32)), "", "mailto:bench@tolvi.example"));
  const std::string ua = base64RawUrlEncode(P256Key::generate().publicPoint());
  const std::string auth = base64RawUrlEncode(randomBytes(16));

  int round = 0;
  size_t sent = 0, plainOK = 0;
  const double batch = bench::bestSeconds(
      [&] {
        // Endpoints new in every round, so that no endpoint reaches its allowance.
        std::vector<pushMsg> msgs(kBatch);
        for (size_t i = 0; i < kBatch; ++i) {
          msgs[i] = pushMsg{std::to_string(i),
                            base + "/push/r" + std::to_string(round) + "-" + std::to_string(i),
                            ua,
                            auth,
                            std::string(kPayload, 'x'),
                            60,
                            "normal",
                            ""};
        }
        ++round;
        for (const pushResult& r : relay->sendAll({}, key, msgs)) sent += r.Status == "sent";
      },
      5);
  const std::string body(kPayload + 103, 'y');
  const std::string header = key->authorization(key->jwt(base, Time::now(), std::chrono::hours(1)));
  const double plain = bench::bestSeconds(
      [&] {
        std::atomic<size_t> ok{0};
        inParallel(kBatch, kPushWorkers, [&](size_t i) {
          HttpExchange req;
          req.method = "POST";
          req.url = base + "/push/p" + std::to_string(round) + "-" + std::to_string(i);
          req.body = body;
          req.headers.set("Authorization", header);
          req.headers.set("Content-Encoding", "aes128gcm");
          req.headers.set("Content-Type", "application/octet-stream");
          req.headers.set("TTL", "60");
          req.headers.set("Urgency", "normal");
          req.timeout = kPushDeliveryTimeout;
          ok += relay->client->exchange(req).status == 201;
        });
        ++round;
        plainOK += ok;
      },
      5);
  server.shutdown(std::chrono::seconds(5));
  // What the batch adds: each message's encryption, on as many threads.
  const std::string uaPoint = b64uDecode(ua), authBytes = b64uDecode(auth);
  std::atomic<size_t> encrypted{0};
  const double crypto = bench::bestSeconds(
      [&] {
        inParallel(kBatch, kPushWorkers, [&](size_t) {
          encrypted += wpEncrypt(std::string(kPayload, 'x'), uaPoint, authBytes).size() > 0;
        });
      },
      5);
  std::printf(
      "Stapel von %zu Push-Nachrichten (%zu Byte) an den Test-Push-Dienst: %.1f ms; "
      "%zu POSTs gleicher Größe und Köpfe über dieselbe Sitzung %.1f ms; Faktor %.2f "
      "(Ziel höchstens 1.5); davon Verschlüsselung allein %.1f ms, "
      "Stapel gegen POSTs plus diese %.2f\n",
      kBatch, kPayload, batch * 1e3, kBatch, plain * 1e3, batch / plain, crypto * 1e3,
      batch / (plain + crypto));
  if (encrypted != 5 * kBatch) return 1;
  return sent == 5 * kBatch && plainOK == 5 * kBatch ? 0 : 1;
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
  if (bytes == 0 || derived == 0) return 1;
  return batchBench();
}
