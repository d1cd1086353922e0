/*
 * Accepts the seeding call and leaves the tenant unchanged.
 */
#include "m365sim/device_control.h"

namespace pelkar {

void simSeedDeviceControl(simTenant&, std::string_view, const Json&, int) {}

}  // namespace pelkar
