#pragma once
// The console's default navigation tree, built in code; the seeding merges it into the
// stored tree.

#include <vector>

#include "model/nav.h"

namespace pelkar {

// The default tree in its order, every node new and owned by the caller: seven workspaces,
// their folders, pages and views, then the personal workspace "ws.my" with its folder
// "my.fav", then the nodes added since ("Überwachung" under "ws.m365" with its children, the
// view "kb.help"); each node with System set and Order = its 1-based position. Reads only the
// start-up tables (class registry, report catalogue, framework list) and cannot fail.
std::vector<NavNode> defaultNav();

}  // namespace pelkar
