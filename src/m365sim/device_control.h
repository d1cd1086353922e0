#pragma once
// Defender for Endpoint device control in a simulated tenant: the reusable removable-storage
// groups and the settings-catalog policy that blocks or audits removable media.

#include <string_view>

#include "m365sim/sim.h"

namespace pelkar {

// Seeds device control into `t`: `mode` "block" or "audit", the policy assigned to `target`
// with `successCount` devices reporting success. Called by the seeding between the tenant's
// sixth and seventh Intune policy; until the device-control policies exist it adds nothing.
void simSeedDeviceControl(simTenant& t, std::string_view mode, const Json& target,
                          int successCount);

}  // namespace pelkar
