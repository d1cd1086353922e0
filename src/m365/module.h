#pragma once
// The Microsoft 365 side of the server: for now the link to the built-in simulator.

#include "base/module.h"

namespace pelkar {

const Module& m365Module();

}  // namespace pelkar
