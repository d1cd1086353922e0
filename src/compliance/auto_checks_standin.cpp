#include "compliance/auto_checks.h"

namespace pelkar {

// Until the automatic checks are measured, every technical check falls to the evaluation's
// own rules.
bool evalAuto(const Tx&, const Obj&, CheckResult&) {
  return false;
}

}  // namespace pelkar
