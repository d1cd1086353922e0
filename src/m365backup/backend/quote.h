#pragma once
// The %q form of the backup service's messages: base's goQuote (strconv.Quote), under the
// name the service's files call it by.

#include <string>
#include <string_view>

#include "base/text.h"

namespace pelkar {

inline std::string mbQuote(std::string_view s) {
  return goQuote(s);
}

}  // namespace pelkar
