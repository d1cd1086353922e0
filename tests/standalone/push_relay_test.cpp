/*
 * Exercises the push relay through its signature check, its status report and its HTTP handler. A
 * helper signs requests with the shared secret, and the tests hand them to signedOK() or
 * serveHTTP(). Where the age of a nonce matters the test passes the time in itself; the handler
 * takes no time, so requests for it are stamped with the real clock. Each test builds its own
 * relay, so nonces, counters and keys do not carry over.
 */
#include "standalone/push_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "standalone/webpush.h"

namespace pelkar {
namespace {

const std::string kSecret(32, 'g');

// A request signed at `ts` with `nonce`, as the outside system sends it.
Request signedRequest(const std::string& method, const std::string& target, int64_t ts,
                      const std::string& nonce, const std::string& body = "") {
  // The signature covers stamp, nonce, method, target and the digest of the body, so the headers
  // must carry exactly the stamp and nonce that were signed.
  Headers h;
  h.set("X-TOLVI-TS", std::to_string(ts));
  h.set("X-TOLVI-Nonce", nonce);
  h.set("X-TOLVI-Sig",
        hexEncode(hmacSha256(kSecret, signedCanonical(std::to_string(ts), nonce, method, target,
                                                      bodyDigestHex(body)))));
  return Request(method, target, h, body);
}

TEST(PushRelay, NoncesAreForgottenAfterTheirTime) {
  auto relay = newPushRelay(kSecret, "", "");
  const Time t0 = Time::fromUnix(1'800'000'000);
  const std::string nonce(16, 'n');
  struct Step {
    int64_t at, ts;  // seconds after t0: the relay's clock and the request's stamp
    bool ok;
  } steps[] = {
      {0, 0, true},      {179, 179, false},  // remembered for 180 s
      {181, 120, false},                     // forgotten, but the stamp is too old
      {181, 181, true},  {182, 182, false},
  };
  // The steps share one relay and one nonce, so their order matters. The refusals at 179 and 181
  // must not renew the memory of the nonce, or the fresh request at 181 would fail too.
  for (const Step& s : steps) {
    const Request r = signedRequest("GET", "/api/status", t0.sec + s.ts, nonce);
    EXPECT_EQ(relay->signedOK(r, "", t0.add(std::chrono::seconds(s.at))), s.ok) << s.at;
  }
}

TEST(PushRelay, StatusCountsAndTheLastFailure) {
  auto relay = newPushRelay(kSecret, "a.example", "b.example:8080");
  Json st = relay->status();
  EXPECT_EQ(st["stats"], Json::object());
  EXPECT_FALSE(st.contains("lastErrorAt"));
  EXPECT_EQ(st["allowedHosts"], Json({"a.example", "b.example:8080"}));
  relay->count("sent");
  relay->count("sent");
  relay->count("gone");
  relay->fail("Verbindung abgelehnt");
  st = relay->status();
  EXPECT_EQ(toJson(st["stats"]), R"({"gone":1,"sent":2})");
  EXPECT_EQ(st["lastError"], "Verbindung abgelehnt");
  EXPECT_EQ(st["lastErrorAt"].get<std::string>().size(), 20u);  // "2026-…T…Z", whole seconds
}

TEST(PushRelay, ARefusedKeyKeepsTheKeyAndItsTokenCache) {
  auto relay = newPushRelay(kSecret, "", "");
  const std::string priv = base64RawUrlEncode(std::string(32, '\x07'));
  // Each call draws a new nonce, as a repeated one would be refused as a replay.
  const auto post = [&](const std::string& body) {
    Request r = signedRequest("POST", "/api/config", Time::now().sec, randHexN(16), body);
    ResponseRecorder w;
    relay->serveHTTP(w, r);
    return std::make_pair(w.code(), w.body());
  };
  EXPECT_EQ(post(R"({"privateKey":")" + priv + R"(","subject":"mailto:a@b"})"),
            std::make_pair(200, std::string("{\"ok\":true}\n")));
  // Holding this pointer keeps the first key alive, so a later key cannot reuse its address and
  // the pointer comparisons stay meaningful.
  const std::shared_ptr<const vapidKey> first = relay->key;
  ASSERT_TRUE(first);
  // A hand-made entry shows whether a request left the cache alone or emptied it.
  relay->jwtCache["https://a.example"] = pushJWT{"vapid t=x, k=y", Time::now()};

  EXPECT_EQ(post(R"({"privateKey":")" + priv + R"(","subject":"ftp://x"})").first, 400);
  EXPECT_EQ(post("[]").first, 400);
  EXPECT_EQ(relay->key, first);
  EXPECT_EQ(relay->jwtCache.size(), 1u);

  // Field names match in any letter case. Even with the same private key, a new subject yields a
  // new key object and clears the cached tokens.
  EXPECT_EQ(post(R"({"PRIVATEKEY":")" + priv + R"(","Subject":"https://b"})").first, 200);
  EXPECT_NE(relay->key, first);
  EXPECT_EQ(relay->key->subject, "https://b");
  EXPECT_TRUE(relay->jwtCache.empty());
}

}  // namespace
}  // namespace pelkar
