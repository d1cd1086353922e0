// A "gateway.log" as it may lie in the folder (changed, cut, forged), through the chain check.
// Beyond "does not crash": a log that checks stays checked when a line written the gateway's
// way is appended to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "remote/gateway/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  if (!rgwVerifyChain(log)) return 0;
  // The head of the chain: the last line's hash (an empty log starts from nothing).
  std::string prev;
  const std::vector<std::string> last = rgwLogTail(log, 1);
  if (!last.empty() && !last.back().empty()) {
    const Json line = parseJson(last.back());
    if (const std::string* h = memberString(line, "hash")) prev = *h;
  }
  std::map<std::string, std::string> fields{{"detail", std::string(log.substr(0, 40))},
                                            {"ev", "fuzz.test"},
                                            {"prev", prev},
                                            {"t", "2026-01-01T00:00:00Z"}};
  fields["hash"] = sha256Hex(prev + rgwLogEncode(fields));
  std::string grown(log);
  if (!grown.empty() && grown.back() != '\n') grown += '\n';
  grown += rgwLogEncode(fields) + "\n";
  if (!rgwVerifyChain(grown)) std::abort();
  return 0;
}
