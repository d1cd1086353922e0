#pragma once
// The Defender XDR incidents and alerts of three demo tenants, with their evidence.

#include <functional>
#include <string>

#include "m365sim/core/builder.h"

namespace pelkar {

// Appends the seeded alerts and incidents to the law firm, the bakery and the practice; `ts`
// gives the build moment minus a duration as RFC 3339 text. Runs once the tenants exist.
void simSecurity(msSim& sim, const std::function<std::string(simDuration)>& ts);

}  // namespace pelkar
