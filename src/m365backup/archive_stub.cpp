// The mail archive's entries into the service. The archive itself joins later; until then no
// customer has one and every attempt to make or seal one says so.

#include "base/error.h"
#include "m365backup/service.h"

namespace pelkar {

bool mbService::arcExists(const std::string&) {
  return false;
}

std::string mbService::arcInit(const CancelCtx&, const std::string&, const Json&) {
  throw Error("GoBD-Archiv noch nicht verfügbar");
}

void mbService::arcSeal(const CancelCtx&, const mbTenant&) {
  throw Error("GoBD-Archiv noch nicht verfügbar");
}

}  // namespace pelkar
