/*
 * Accepts a device-facing server address only if it parses as an http or https URL and, unless the
 * caller lifts that rule, its host is not a loopback name.
 */
#include "remote/hub/device_url.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/http_client.h"
#include "base/net.h"

namespace pelkar {

void checkDeviceServerURL(const std::string& address, bool allowLoopback) {
  const auto url = parseUrl(address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw Error("Adresse für Geräte ungültig (Beispiel: http://10.8.0.1:8080)");
  }
  // Needs the host from the parse above, so it comes second.
  if (!allowLoopback && isLoopbackHost(url->host)) {
    throw Error(fmt::format(
        "Die Geräte können {} nicht erreichen – das ist nur dieser Rechner. Bitte unter „Adresse "
        "für Geräte“ die VPN-Adresse dieses Rechners bzw. Servers eintragen (z. B. "
        "http://10.8.0.1:8080) und in der Windows-Firewall den Port freigeben.",
        url->host));
  }
}

}  // namespace pelkar
