// The mail archive's entries into the service. The archive itself joins later; until then no
// customer has one and every attempt to make or seal one says so.

#include "base/error.h"
#include "base/fs.h"
#include "m365backup/service.h"

namespace pelkar {

bool mbService::arcExists(const std::string&) {
  return false;
}

std::string mbService::arcInit(const CancelCtx&, const std::string&, const Json&) {
  throw Error("GoBD-Archiv noch nicht verfügbar");
}

mbStorageCfg mbService::arcStoreCfg(const mbStorageCfg& mailStorage) const {
  mbStorageCfg cfg = mailStorage;
  if (cfg.Kind.empty() || cfg.Kind == "local") {
    cfg.Kind = "local";
    // Apart from the repository's root, so that neither side's listing sees the other.
    if (cfg.Path.empty()) cfg.Path = joinPath(dataDir, "archiv-speicher");
  } else if (cfg.Kind == "s3" && !cfg.LockMode.empty() && cfg.LockDays <= 0) {
    cfg.LockDays = 35;
  }
  cfg.area = "archiv";
  return cfg;
}

void mbService::arcSeal(const CancelCtx&, const mbTenant&) {
  throw Error("GoBD-Archiv noch nicht verfügbar");
}

}  // namespace pelkar
