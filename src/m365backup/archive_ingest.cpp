// The one entrance of a message into the archive.

#include "m365backup/archive.h"

namespace pelkar {

mbArcIngest mbArc::ingest(const CancelCtx&, const mbTenant&, std::string_view, const mbArcSource&) {
  throw Error("GoBD-Archiv noch nicht verfügbar");
}
bool mbFolderMatch(std::string_view, const std::vector<std::string>&) {
  return false;
}
bool mbHoldCovers(const mbArcEntry&, const mbArcHold&) {
  return false;
}

}  // namespace pelkar
