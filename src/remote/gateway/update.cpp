#include "remote/gateway/update.h"

#include "base/encoding.h"
#include "base/error.h"
#include "remote/gateway/state.h"

namespace pelkar {

void setUpdatePub(rgw& g, std::string_view b64) {
  if (b64.empty()) {
    g.updPubB64.clear();
    return;
  }
  const std::optional<std::string> key = base64Decode(b64);
  if (!key || key->size() != 32) throw Error(std::string(kBadUpdateKey));
  g.updPubB64 = std::string(b64);
}

}  // namespace pelkar
