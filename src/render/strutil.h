#pragma once
// strings.ReplaceAll for the renderer's files. base/text.h has no such helper yet; once it
// has, this header goes.

#include <string>
#include <string_view>

namespace pelkar {

inline std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

}  // namespace pelkar
