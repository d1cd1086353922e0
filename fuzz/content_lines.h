#pragma once
// The check the calendar and contact fuzz targets share: the file is valid UTF-8, every line
// ends with CR LF and holds at most 73 octets before it, and it has `want` blocks "BEGIN:name"
// … "END:name". Aborts otherwise, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

inline void checkContentLines(const std::string& file, std::string_view name, size_t want) {
  if (!pelkar::validUtf8(file) || (!file.empty() && !file.ends_with("\r\n"))) std::abort();
  const std::string begin = "BEGIN:" + std::string(name), end = "END:" + std::string(name);
  size_t begins = 0, ends = 0;
  for (size_t from = 0; from < file.size();) {
    const size_t stop = file.find("\r\n", from);
    if (stop == std::string::npos || stop - from > 73) std::abort();
    const std::string_view line(file.data() + from, stop - from);
    begins += line == begin;
    ends += line == end;
    from = stop + 2;
  }
  if (begins != want || ends != want) std::abort();
}
