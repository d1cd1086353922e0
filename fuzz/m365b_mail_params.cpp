// Any query and body through the mail API's parameter readers, the policy decoder and the
// restore request: a policy or a refusal ("ungültige Richtlinie"), never a crash, and a
// decoded policy whose public form holds no secret key and no journal token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/url.h"
#include "base/json.h"
#include "m365backup/mail/api.h"
#include "m365backup/mail/restore.h"
#include "m365backup/service/api_repo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the query, the rest the body.
  const size_t nl = in.find('\n');
  const Values query = parseQuery(in.substr(0, nl));
  Json body = Json::object();
  if (nl != std::string_view::npos) {
    try {
      Json v = decodeJsonValue(in.substr(nl + 1));
      if (v.is_object()) body = std::move(v);
    } catch (const std::exception&) {
    }
  }
  auto param = [&](std::string_view key) { return mbParam(query, body, key); };
  const int64_t limit = mbMailLimit(param("limit"));
  if (limit < 1 || limit > 500) std::abort();
  const int64_t total = int64_t(param("q").size());
  const int64_t offset = mbMailOffset(param("offset"), total);
  if (offset < 0 || offset > total) std::abort();
  if (mbMailZipLimit(param("maxMB")) < (int64_t(1) << 20)) std::abort();
  (void)mbReadMailRestoreReq(body);

  if (std::optional<mbMailPolicy> p = mbDecodeMailPolicy(body)) {
    p->Storage.SecretKey = "\x01geheim-s";
    p->Copy.SecretKey = "\x01geheim-c";
    p->JournalToken = "\x01geheim-j";
    const std::string shown = toJson(mbMailPolicyPublic(&*p));
    if (shown.find("geheim-") != std::string::npos) std::abort();
    // What is stored reads back as the same policy.
    const std::string stored = mbMailPolicyJSON(*p);
    if (mbMailPolicyJSON(mbReadMailPolicy(parseJson(stored))) != stored) std::abort();
  }
  return 0;
}
