#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pelkar::testing {

// The message of the Error that `f` throws, "" when it throws none.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace pelkar::testing
