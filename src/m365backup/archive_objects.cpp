// The archive's objects in the storage: keys, writes with their locks, lock records, holds,
// extensions, deletion, and reading a message back.

#include "m365backup/archive.h"

namespace pelkar {

std::string mbArc::objKey(const mbArcEntry&, std::string_view) const {
  return {};
}
void mbArc::put(const CancelCtx&, const std::string&, std::string_view, bool, const Time&) {}
void mbArc::putSidecar(const CancelCtx&, const std::string&, std::string_view) {}
mbLockInfo mbArc::lockInfo(const CancelCtx&, const std::string&) {
  return {};
}
void mbArc::setHold(const CancelCtx&, const std::string&, bool) {}
void mbArc::extend(const CancelCtx&, const std::string&, const Time&) {}
void mbArc::del(const CancelCtx&, const std::string&) {}
std::string mbArc::dekOf(const mbArcEntry&) const {
  return {};
}
std::string mbArc::raw(const CancelCtx&, const mbArcEntry&) {
  return {};
}
std::string mbArcSealObj(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::string_view) {
  return {};
}
std::string mbArcOpenObj(std::string_view, std::string_view, std::string_view, std::string_view) {
  return {};
}

}  // namespace pelkar
