// Stands in for the service-desk groups until they are built; removed when they join.
#include "seed/default_objects.h"

namespace pelkar {

std::vector<DefaultObject> defaultServiceDesk() {
  return {};
}
std::vector<DefaultObject> defaultOfferings() {
  return {};
}
std::vector<DefaultObject> defaultNotifications() {
  return {};
}
std::vector<DefaultObject> defaultWorkflows() {
  return {};
}

}  // namespace pelkar
