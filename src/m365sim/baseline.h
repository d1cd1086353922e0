#pragma once
// The tenant-settings side of the simulator that the security baseline reads and writes.

#include "m365sim/sim.h"

namespace pelkar {

// Gives every macOS device of `t` that has no Defender for Endpoint machine yet (matched by
// its lower-case name) a fresh machine; a second call adds nothing. Runs when the Defender
// app for macOS is assigned.
void simMacDefenderOnboard(msSim& sim, simTenant& t);

}  // namespace pelkar
