#pragma once
// How often a piece occurs in a rendered document, overlapping matches included.

#include <cstddef>
#include <string_view>

namespace pelkar::testing {

inline size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace pelkar::testing
