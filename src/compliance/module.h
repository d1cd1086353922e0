#pragma once
// Compliance and audit documents as part of the program. So far its tables: the framework
// list and the check catalogue.

#include "base/module.h"

namespace pelkar {

const Module& complianceModule();

}  // namespace pelkar
