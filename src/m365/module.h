#pragma once
// The Microsoft 365 side of the server: the App's client (m365/client/ms.h), the link to
// the built-in simulator (m365/client/sim_link.h) and the licence names (m365/sync/sku.h).

#include "base/module.h"

namespace pelkar {

const Module& m365Module();

}  // namespace pelkar
