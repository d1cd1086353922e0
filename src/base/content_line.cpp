#include "base/content_line.h"

#include "base/text.h"

namespace pelkar {

std::string foldContentLine(std::string_view line, size_t maxOctets) {
  std::string out;
  out.reserve(line.size() + line.size() / (maxOctets > 1 ? maxOctets - 1 : 1) * 3 + 2);
  size_t n = 0;
  std::string ch;
  while (!line.empty()) {
    const auto [r, len] = decodeRune(line);
    ch.clear();
    if (r == 0xFFFD && len == 1) {
      appendRune(ch, 0xFFFD);
    } else {
      ch.assign(line.substr(0, len));
    }
    line.remove_prefix(len);
    // A continuation line starts with its blank; a line never stays empty of characters.
    if (n + ch.size() > maxOctets && n > 1) {
      out += "\r\n ";
      n = 1;
    }
    out += ch;
    n += ch.size();
  }
  out += "\r\n";
  return out;
}

}  // namespace pelkar
