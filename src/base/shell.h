#pragma once
// Values written into shell scripts and command lines that this program hands out.

#include <string>
#include <string_view>

namespace pelkar {

// One single-quoted word for a POSIX shell: the shell takes every character of `s` literally.
std::string shellQuote(std::string_view s);

}  // namespace pelkar
