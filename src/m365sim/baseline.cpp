/*
 * Adds an active machine to the tenant for a macOS device whose lower-cased name is not yet in the
 * machine list; the list is searched again per device, so two devices of one name get one machine.
 */
#include "m365sim/baseline.h"

#include <fmt/format.h>

#include <cstring>

#include "base/crypto.h"
#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

void simMacDefenderOnboard(msSim& sim, simTenant& t) {
  for (const Json& d : t.Devices) {
    if (!toLower(js(d, "operatingSystem")).starts_with("mac")) continue;
    const std::string name = toLower(js(d, "deviceName"));
    bool known = false;
    for (const Json& m : t.Machines) known = known || js(m, "computerDnsName") == name;
    if (known) continue;
    const std::string bytes = randomBytes(8);
    uint64_t id = 0;
    // Eight random bytes fill the number, printed as 40 hex digits, so the first 24 are zeros.
    std::memcpy(&id, bytes.data(), sizeof id);
    const auto entra = d.find("azureADDeviceId");
    t.Machines.push_back(Json{
        {"id", fmt::format("{:040x}", id)},
        {"computerDnsName", name},
        {"osPlatform", "macOS"},
        {"healthStatus", "Active"},
        {"riskScore", "None"},
        {"exposureLevel", "Low"},
        {"aadDeviceId", entra == d.end() ? Json(nullptr) : *entra},
        {"lastSeen", formatRFC3339(sim.now().truncateToSeconds())},
    });
  }
}

}  // namespace pelkar
