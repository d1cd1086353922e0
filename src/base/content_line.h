#pragma once
// Folding of the content lines of iCalendar and vCard files: lines of at most a given number
// of octets, continued after CR LF and one blank, never cutting a UTF-8 character. Bytes that
// are no UTF-8 are written as U+FFFD, so the file is always valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkar {

// One whole line without its end in, the folded line with its closing CR LF out.
std::string foldContentLine(std::string_view line, size_t maxOctets);

}  // namespace pelkar
