#pragma once
// The stand-alone roles of integrations and demonstrations, each a process of its own that
// shares nothing with the server: the Web Push relay "push-relay", the AI messages API
// simulator "anthropic-sim" and the telephone-system API simulator "yeastar-sim".

#include "base/module.h"

namespace pelkar {

const Module& standaloneModule();

}  // namespace pelkar
