#pragma once
// The console's default navigation tree, built in code; the seeding merges it into the
// stored tree.

#include <vector>

#include "model/nav.h"

namespace pelkar {

// The default tree in its order, every node new and owned by the caller: seven workspaces,
// their folders, pages and views, each with System set and Order = its 1-based position.
std::vector<NavNode> defaultNav();

}  // namespace pelkar
