// The archive's registration with the service: its workloads, API, statistics and the
// notice of the test setting.

#include "base/log.h"
#include "m365backup/archive/api.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

void mbRegisterArchive(mbRegistry& r) {
  r.workloads["archive"] = runArchive;
  r.workloads["archiveverify"] = runArchiveVerify;
  r.auditKinds.insert("archiveverify");
  r.apiExt["archive"] = apiArchive;
  r.statsHooks.push_back(mbArcStats);
  r.deepHooks.push_back(mbDeepArchive);
  if (const int64_t days = mbArcTestLockDays(); days > 0) {
    logf(
        "Testwert M365B_TEST_ARCHIV_SPERRTAGE={}: Sperren des GoBD-Archivs enden nach {} "
        "Tagen (nur lokale Testspeicher)",
        days, days);
  }
}

}  // namespace pelkar
