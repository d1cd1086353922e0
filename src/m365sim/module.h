#pragma once
// The Microsoft 365 simulator as part of the program: its fixed tables, the route tables that
// join its parts and the role "m365-sim".

#include "base/module.h"

namespace pelkar {

const Module& m365simModule();

}  // namespace pelkar
