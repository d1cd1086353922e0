#pragma once
// The %q form of the messages: a text in double quotes with backslash escapes, as Go's
// strconv.Quote writes it (printable characters as they are; quotes, backslashes, control
// characters and bytes that are no UTF-8 escaped).

#include <string>
#include <string_view>

namespace pelkar {

std::string mbQuote(std::string_view s);

}  // namespace pelkar
