// Any "Authorization" header through the mock push service's delivery route: its reading of
// the "t=" and "k=" pieces, the key's decoding and the token check. Every input gets 403, or
// 201 with a record when it happens to verify; nothing else, and no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "standalone/push_mock.h"

namespace {

const pelkar::P256Key& someKey() {
  static const pelkar::P256Key k = pelkar::P256Key::generate();
  return k;
}

void deliver(const std::string& authorization) {
  static pelkar::pushMock mock;
  pelkar::Headers h;
  h.set("Authorization", authorization);
  h.set("Content-Encoding", "aes128gcm");
  h.set("TTL", "60");
  pelkar::Request r("POST", "/push/fuzz", h, "body");
  pelkar::ResponseRecorder w;
  mock.serveHTTP(w, r);
  if (w.code() != 403 && w.code() != 201) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  deliver(in);
  // The input as the claims of a token that verifies, beside the key it names, so that the
  // claims' reading is reached too.
  const std::string head = pelkar::base64RawUrlEncode(R"({"typ":"JWT","alg":"ES256"})");
  const std::string signedPart = head + "." + pelkar::base64RawUrlEncode(in);
  deliver("vapid t=" + signedPart + "." +
          pelkar::base64RawUrlEncode(someKey().signSha256(signedPart)) +
          ", k=" + pelkar::base64RawUrlEncode(someKey().publicPoint()));
  return 0;
}
