#pragma once
// The class registry and the work-item rules as part of the program: the registry's tables
// and the two rules of the server's job pass (automatic closing, service-level flags).

#include "base/module.h"

namespace pelkar {

const Module& modelModule();

}  // namespace pelkar
