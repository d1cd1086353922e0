// Any query and body through the readers of the archive API and its filter builder: a value
// for every input, never a crash. The input is the query text, a line feed and the body; a
// body that does not decode counts as the empty object the service hands on. Further checks
// of request values (one per operation) join the table below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/url.h"
#include "base/json.h"
#include "m365backup/archive_api.h"
#include "m365backup/archive_export.h"

namespace {

using namespace pelkar;

struct ArcFuzzInput {
  const Json& body;
  const Values& query;
};

// The query's first value of a key, when it has one.
const std::string* firstValue(const Values& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? nullptr : &it->second[0];
}

void checkReaders(const ArcFuzzInput& in) {
  for (std::string_view key : {"sha", "mailbox", "folder", "auditor", "actor", "maxMB", "q"}) {
    const std::string v = mbArcText(in.body, in.query, key);
    if (const std::string* q = firstValue(in.query, key); q && v != *q) __builtin_trap();
    (void)mbArcList(in.body, key);
    (void)mbArcFlag(in.body, key);
  }
  (void)mbArcList(in.body, "items");
  (void)mbArcList(in.body, "emls");
}

void checkFilter(const ArcFuzzInput& in) {
  const mbArcFilter f = mbArcFilterOf(in.body, in.query);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"q", &f.Q},
      {"from", &f.From},
      {"to", &f.To},
      {"dateFrom", &f.DateFrom},
      {"dateTo", &f.DateTo},
      {"mailbox", &f.Mailbox},
      {"private", &f.Private},
  };
  for (const auto& [key, field] : texts) {
    if (const std::string* q = firstValue(in.query, key); q && *field != *q) __builtin_trap();
  }
  if (mbArcText(in.body, in.query, "auditor") == "1" && !f.Auditor) __builtin_trap();
}

using ArcFuzzCheck = void (*)(const ArcFuzzInput&);
const ArcFuzzCheck kChecks[] = {checkReaders, checkFilter};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view queryText = in.substr(0, nl);
  const std::string_view bodyText = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  const Values query = parseQuery(queryText);
  Json body = Json::object();
  try {
    body = decodeJsonValue(bodyText);
  } catch (const std::exception&) {
  }
  // The service hands on objects only; anything else must still read as no values.
  const ArcFuzzInput input{body, query};
  for (ArcFuzzCheck check : kChecks) check(input);
  return 0;
}
