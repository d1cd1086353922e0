#pragma once
// Remote support joins the program here: the hub (attach), the helper program's open routes
// under /rc/ and the console's routes under /api/rc/.

#include "base/module.h"

namespace pelkar {

const Module& remoteModule();

}  // namespace pelkar
