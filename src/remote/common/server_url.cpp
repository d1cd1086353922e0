#include "remote/common/server_url.h"

#include "base/error.h"
#include "base/http_client.h"

namespace pelkar {

void serverURLOK(const std::string& address) {
  const auto url = parseUrl(address);
  if (!url) throw Error("ungültige Serveradresse");
  if (url->scheme == "https") return;
  // A test switch that let plain http reach other hosts would let a stray variable on a
  // customer device send its token in the clear; the local machine needs no switch.
  if (url->scheme == "http" &&
      (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1")) {
    return;
  }
  throw Error("Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)");
}

}  // namespace pelkar
