#pragma once
// The tenant-settings side of the simulator that the security baseline reads and writes: the
// Graph area handler of the settings, PIM, expiry sources and Intune creation, the Exchange
// settings cmdlets, and the Mac onboarding of Defender for Endpoint.

#include <string>

#include "m365sim/core/routing.h"

namespace pelkar {

// The Graph area handler (see m365sim/core/routing.h for the contract). Seeds the tenant's settings
// first, whatever the path.
bool graphBaseline(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                   const Json& body);

// The Exchange settings cmdlets: handles exactly its 30 names, case included.
bool exoBaseline(msSim& sim, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
                 const Json& params);

// Gives every macOS device of `t` that has no Defender for Endpoint machine yet (matched by
// its lower-case name) a fresh machine; a second call adds nothing. Runs when the Defender
// app for macOS is assigned.
void simMacDefenderOnboard(msSim& sim, simTenant& t);

}  // namespace pelkar
