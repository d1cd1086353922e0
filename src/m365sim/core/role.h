#pragma once
// The role "m365-sim": a simulator of its own over plain HTTP.

#include "base/module.h"

namespace pelkar {

// Parses "--listen" (default "127.0.0.1:8099"), builds a simulator and serves "/sim/" and
// "/health" until SIGINT or SIGTERM. Exit code 0 after a stop or a help request, 2 for a flag
// error, 1 when the address cannot be bound.
int runM365Sim(const RoleCall& call);

}  // namespace pelkar
