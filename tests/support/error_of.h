#pragma once
// The message a call throws, for tests that check an error's text.

#include <exception>
#include <functional>
#include <string>

namespace pelkar::testing {

// The message of what `f` throws; empty when it returns.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace pelkar::testing
