#pragma once
// The customer portals join the program here: the self-service portal's JSON routes under
// /api/portal/, and the organisation portal's e-mail-code login and its routes under
// /api/portal/org/ (behind Routes::orgPortal).

#include "base/module.h"

namespace pelkar {

const Module& portalModule();

}  // namespace pelkar
