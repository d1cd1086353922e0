#pragma once
// What the tests of the backup service's signed API share: a request signed as the outside
// system signs it, an answer as the tests read it, and a file system on which one state file
// cannot be written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "m365backup/service/privacy.h"
#include "support/fault_fs.h"

namespace pelkar::testing {

struct MbAnswer {
  int code = 0;
  Headers headers;
  std::string body;
  Json json() const { return parseJson(body); }
  std::string error() const { return json().value("error", ""); }
};

// One request through the service's handler `h`, signed with `secret` at the service's time
// `now` (Unix seconds); `view` goes into "X-TOLVI-View" when it is not empty.
inline MbAnswer mbSignedCall(const std::function<void(ResponseWriter&, Request&)>& h,
                             std::string_view secret, int64_t now, const std::string& method,
                             const std::string& target, const std::string& body,
                             const std::string& view = "") {
  const std::string ts = std::to_string(now);
  const std::string nonce = randHexN(16);
  Headers hd;
  hd.set("X-TOLVI-TS", ts);
  hd.set("X-TOLVI-Nonce", nonce);
  hd.set("X-TOLVI-Sig", hexEncode(hmacSha256(secret, ts + "\n" + nonce + "\n" + method + "\n" +
                                                         target + "\n" + sha256Hex(body))));
  if (!view.empty()) hd.set("X-TOLVI-View", view);
  Request r(method, target, hd, body);
  ResponseRecorder w;
  h(w, r);
  return {w.code(), w.headers(), w.body()};
}

// The privacy view token of the view object `v`, as the outside system issues it.
inline std::string mbSignedView(std::string_view secret, const Json& v) {
  const std::string p = base64RawUrlEncode(toJson(v));
  return p + "." + hexEncode(hmacSha256(hmacSha256(secret, kMbViewLabel), p));
}

// Event, blank and detail of each entry of an audit chain, oldest first.
inline std::vector<std::string> mbAuditLines(const Json& chain) {
  std::vector<std::string> out;
  for (const Json& e : chain["entries"]) {
    out.push_back(e.value("event", "") + " " + e.value("detail", ""));
  }
  return out;
}

// Creating a file whose path holds `part` fails for lack of space while `failing` is set;
// everything else goes through.
class FileFailFS : public FaultFS {
 public:
  explicit FileFailFS(std::string part) : part_(std::move(part)) {}
  std::atomic<bool> failing{false};
  std::unique_ptr<WritableFile> create(const std::string& path, mode_t mode) override {
    if (failing && path.find(part_) != std::string::npos) {
      throw Error(part_ + ": kein Platz auf dem Gerät",
                  std::make_error_code(std::errc::no_space_on_device));
    }
    return FaultFS::create(path, mode);
  }

 private:
  std::string part_;
};

}  // namespace pelkar::testing
