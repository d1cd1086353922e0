#pragma once
// The default data as part of the program: its seeding step brings the store's built-in
// configuration up to date at every server start, before any other seeding step.

#include "base/module.h"

namespace pelkar {

const Module& seedModule();

}  // namespace pelkar
