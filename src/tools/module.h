#pragma once
// The stand-alone roles of integrations and demonstrations, each a process of its own that
// shares nothing with the server: for now the Web Push relay "push-relay".

#include "base/module.h"

namespace pelkar {

const Module& toolsModule();

}  // namespace pelkar
