// Stand-ins for the groups that are built elsewhere, so that this folder links on its own.

#include "seed/default_objects.h"

namespace pelkar {

std::vector<DefaultObject> defaultRolesAndMonitoring() {
  return {};
}
std::vector<DefaultObject> defaultConnectors() {
  return {};
}

}  // namespace pelkar
