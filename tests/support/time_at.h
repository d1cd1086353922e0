#pragma once
// A moment written as RFC 3339 text in a test ("2026-03-05T08:00:00Z"); a mistyped one throws,
// so the test fails where it is written instead of reading a wrong time.

#include "base/timeutil.h"

namespace pelkar::testing {

inline Time at(const char* rfc3339) {
  return parseRFC3339(rfc3339).value();
}

}  // namespace pelkar::testing
