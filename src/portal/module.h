#pragma once
// The self-service portal joins the program here: its JSON routes under /api/portal/.

#include "base/module.h"

namespace pelkar {

const Module& portalModule();

}  // namespace pelkar
