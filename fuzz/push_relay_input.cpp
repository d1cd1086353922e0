// What the push relay takes from outside, on any bytes: the bodies of "/api/config" and
// "/api/send" through the whole route handling (signed, so that they get past the check),
// the tolerant base64url decoder and the token check of the mock push service. Only Error
// may leave the pure functions; the handler answers every input, always with JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/signed_request.h"
#include "base/timeutil.h"
#include "standalone/push_relay.h"
#include "standalone/webpush.h"

namespace {

const std::string kSecret(32, 's');

pelkar::pushRelay& relay() {
  // No host is allowed, so that a body that both configures a key and names endpoints
  // never reaches the network: every delivery ends at the allow-list.
  static const auto r = pelkar::newPushRelay(kSecret, "", "");
  return *r;
}

const pelkar::P256Key& someKey() {
  static const pelkar::P256Key k = pelkar::P256Key::generate();
  return k;
}

void serve(const std::string& target, const std::string& body) {
  static uint64_t n = 0;
  const std::string ts = std::to_string(pelkar::Time::now().sec);
  const std::string nonce = "fuzz-nonce-" + std::to_string(++n) + "-xxxxx";
  const std::string sig =
      pelkar::signedCanonical(ts, nonce, "POST", target, pelkar::bodyDigestHex(body));
  pelkar::Headers h;
  h.set("X-TOLVI-TS", ts);
  h.set("X-TOLVI-Nonce", nonce);
  h.set("X-TOLVI-Sig", pelkar::hexEncode(pelkar::hmacSha256(kSecret, sig)));
  pelkar::Request r("POST", target, h, body);
  pelkar::ResponseRecorder w;
  relay().serveHTTP(w, r);
  if (w.code() == 401 || w.headers().get("Content-Type") != "application/json; charset=utf-8") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  serve("/api/config", in);
  serve("/api/send", in);
  try {
    pelkar::b64uDecode(in);
  } catch (const pelkar::Error&) {
  }
  try {
    pelkar::vapidVerify(in, someKey().publicPoint());
  } catch (const pelkar::Error&) {
  }
  // Signed as it stands, so that the header and the claims are read as well.
  try {
    const std::string token = in + "." + pelkar::base64RawUrlEncode(someKey().signSha256(in));
    pelkar::vapidVerify(token, someKey().publicPoint());
  } catch (const pelkar::Error&) {
  }
  return 0;
}
