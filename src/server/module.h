#pragma once
// The server's own part of the program: the job loop, its routes (health check, the portal
// redirect, the local shutdown and the web files) and the roles "server" and
// "reset-password".

#include "base/module.h"

namespace pelkar {

const Module& serverModule();

}  // namespace pelkar
