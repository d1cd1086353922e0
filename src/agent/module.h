#pragma once
// The endpoint agent as part of the program: the server's side (GET /download/agent and the
// agent endpoints) and the role "agent" that runs on a customer's computer.

#include "base/module.h"

namespace pelkar {

const Module& agentModule();

}  // namespace pelkar
