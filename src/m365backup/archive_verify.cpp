// Verification of an archive: the seal chain and its signatures, the newest seal against the
// state, every entry in a seal, and the content of a sample; and its job "archiveverify".

#include "base/error.h"
#include "m365backup/archive.h"
#include "m365backup/archive_seal.h"
#include "m365backup/jobs.h"

namespace pelkar {

Json mbArc::verify(const CancelCtx&, int64_t, mbJob*) {
  throw Error("GoBD-Archiv-Prüfung noch nicht verfügbar");
}

void runArchiveVerify(mbJob&, const CancelCtx&) {
  throw Error("GoBD-Archiv-Prüfung noch nicht verfügbar");
}

}  // namespace pelkar
