#include "remote/device_url.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/http_client.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace {

bool isLoopback(const std::string& host) {
  if (toLower(host) == "localhost") return true;
  const auto ip = parseIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  for (size_t i = 0; i + 1 < ip->size(); ++i) {
    if ((*ip)[i] != 0) return false;
  }
  return ip->back() == 1;
}

}  // namespace

void checkDeviceServerURL(const std::string& address) {
  const auto url = parseUrl(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw Error("Adresse für Geräte ungültig (Beispiel: http://10.8.0.1:8080)");
  }
  if (isLoopback(url->host)) {
    throw Error(fmt::format(
        "Die Geräte können {} nicht erreichen – das ist nur dieser Rechner. Bitte unter „Adresse "
        "für Geräte“ die VPN-Adresse dieses Rechners bzw. Servers eintragen (z. B. "
        "http://10.8.0.1:8080) und in der Windows-Firewall den Port freigeben.",
        url->host));
  }
}

}  // namespace pelkar
