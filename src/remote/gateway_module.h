#pragma once
// The remote-control gateway joins the program here: the role "fernwartung-gateway", a process
// of its own that shares nothing with the main server at run time.

#include "base/module.h"

namespace pelkar {

const Module& gatewayModule();

}  // namespace pelkar
