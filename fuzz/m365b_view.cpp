// Any header text through the privacy-view check (no view or a valid one, never a crash),
// and any body through the decoder of a customer PUT (a record or nothing). Input that
// begins with "S" is signed here as the outside system signs a view, so that the payload's
// base64 and JSON decoding are reached; "P" sends the rest as a PUT body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "m365backup/service/api.h"
#include "m365backup/service/privacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  static const std::string kSecret(40, 'f');
  static const Time kNow = Time::fromUnix(1'780'000'000);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && in[0] == 'P') {
    if (auto put = mbDecodeTenantPut(in.substr(1))) (void)mbTenantJSON(put->record);
    return 0;
  }
  std::string header(in);
  if (!in.empty() && in[0] == 'S') {
    const std::string_view payload = in.substr(1);
    header = std::string(payload) + "." +
             hexEncode(hmacSha256(hmacSha256(kSecret, kMbViewLabel), payload));
  }
  const mbView v = mbViewOf(kSecret, header, "4711", kNow);
  if (v.present && (v.CID != "4711" || v.Exp < kNow.sec || v.Exp > kNow.sec + 3600))
    __builtin_trap();
  (void)v.unit("A", 1);
  (void)v.all(1);
  (void)v.archive({"a@b.de"}, 1);
  (void)v.ref();
  return 0;
}
