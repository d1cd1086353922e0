#pragma once
// The help library and the administration guides join the program here.

#include "base/module.h"

namespace pelkar {

const Module& hilfeModule();

}  // namespace pelkar
