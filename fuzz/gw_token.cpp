// A token as a browser or an installer may present it, through the gateway's check. Beyond
// "does not crash": nothing passes that the secret did not sign, and what tokenMake signs
// passes with its own kind and expiry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/signed_request.h"
#include "base/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const SignedApi api(std::string(40, 's'), 1u << 20);
  static const SignedApi other(std::string(40, 't'), 1u << 20);
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const Time now = Time::fromUnix(1'750'000'000);
  for (std::string_view kind : {"enroll", "view", "replay"}) {
    std::optional<Json> payload = api.tokenVerify(token, kind, now);
    if (payload && other.tokenVerify(token, kind, now)) std::abort();
    if (payload && (!payload->is_object() || payload->value("k", "") != kind)) std::abort();
  }
  // The input as the payload's subject of a token made here.
  Json payload{{"k", "view"}, {"exp", now.sec}, {"sub", std::string(token)}};
  const std::string made = api.tokenMake(payload);
  std::optional<Json> back = api.tokenVerify(made, "view", now);
  // Text that is not UTF-8 travels as the encoder writes it (U+FFFD for each bad byte).
  const Json sent = parseJson(toJson(payload));
  if (!back || (*back)["sub"] != sent["sub"]) std::abort();
  if (api.tokenVerify(made, "enroll", now) ||
      api.tokenVerify(made, "view", now.add(std::chrono::seconds(1)))) {
    std::abort();
  }
  return 0;
}
