#pragma once
// The remote-control device side joins the program here: the role "fernwartung-agent", whose
// sub-commands run on the customer's device (one session worker per "session").

#include "base/module.h"

namespace pelkar {

const Module& remoteDeviceModule();

}  // namespace pelkar
