// Any body through the decoders of the file restore request and the configuration restore,
// and the stored-object preparation a configuration restore runs on what it decoded: a
// request or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "m365backup/config/diff.h"
#include "m365backup/service/api_repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Json body = Json::object();
  try {
    Json v = parseJson(in);
    if (v.is_object()) body = std::move(v);
  } catch (const std::exception&) {
  }
  const mbRestoreDecoded r = mbDecodeRestore(body);
  (void)r.req.Items.size();
  const mbCfgRestoreReq c = mbDecodeCfgRestore(Values{}, body);
  const Json* obj = body.contains("object") ? &body["object"] : &body;
  try {
    const mbRestorePayloadResult p =
        mbRestorePayload(c.area, *obj, c.mode, Time::fromUnix(1'780'000'000));
    (void)toJson(p.payload);
  } catch (const Error&) {
  }
  return 0;
}
