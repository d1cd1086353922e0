// Stands in for the default tree until it is built; removed when the tree joins.
#include "seed/nav.h"

namespace pelkar {

std::vector<NavNode> defaultNav() {
  return {};
}

}  // namespace pelkar
