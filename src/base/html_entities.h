#pragma once
// Character references of HTML text, decoded the way the HTML standard reads them: named
// references from the standard's table (the legacy names also without ";", the longest one
// that fits), decimal and hexadecimal references with or without ";", where 0, surrogates
// and numbers past U+10FFFF become U+FFFD and 0x80 to 0x9F the windows-1252 characters.
// A "&" that starts no known reference stays as it is. Pure function, safe from any thread.

#include <string>
#include <string_view>

namespace pelkar {

std::string htmlUnescape(std::string_view s);

}  // namespace pelkar
