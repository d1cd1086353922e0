#pragma once
// The program's module list: the only place that names every subsystem.

#include "base/module.h"

namespace pelkar {

// Every module, in start-up order (see base/module.h for how phases use the order).
Modules programModules();

}  // namespace pelkar
