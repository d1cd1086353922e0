#pragma once
// Windows update management of the simulated tenants (update states of a ring, the update
// profiles and their assignments) and the stable text hash that keeps the made-up statuses and
// vulnerabilities the same for the same ids in every request.

#include <cstdint>
#include <string_view>

#include "m365sim/core/routing.h"

namespace pelkar {

// FNV-1a over the bytes of `text`, top bit cleared: 0 … 2^31 − 1.
uint32_t simHash(std::string_view text);

// The Graph area handler of update management (contract in m365sim/core/routing.h); GET only.
bool graphPatch(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json& body);

}  // namespace pelkar
