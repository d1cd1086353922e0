#pragma once
// The endpoint agent as part of the program. So far the server hands out the agent program
// (GET /download/agent).

#include "base/module.h"

namespace pelkar {

const Module& agentModule();

}  // namespace pelkar
