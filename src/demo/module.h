#pragma once
// The demo data as part of the program: in demo mode a seeding step after the defaults and
// before the help library fills an empty store with the fictional provider and its customers.

#include "base/module.h"

namespace pelkar {

const Module& demoModule();

}  // namespace pelkar
