#pragma once
// Fills the security checks' hooks (server/security.h) with the subsystems above the
// server that they may not include: the vault key and the customers' remote-control
// policies. Listed after the security module, whose state it fills when it attaches.

#include "base/module.h"

namespace pelkar {

const Module& securityHooksModule();

}  // namespace pelkar
