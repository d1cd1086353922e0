#include "base/safe_file.h"

#include "base/text.h"

namespace pelkar {
namespace {

std::string_view spelledOut(char32_t r) {
  switch (r) {
    case U'ä':
      return "ae";
    case U'ö':
      return "oe";
    case U'ü':
      return "ue";
    case U'Ä':
      return "Ae";
    case U'Ö':
      return "Oe";
    case U'Ü':
      return "Ue";
    case U'ß':
      return "ss";
    case U'&':
      return "und";
    default:
      return {};
  }
}

bool keeps(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.';
}

}  // namespace

std::string safeFile(std::string_view name) {
  // One pass does replacement, filter and dash collapsing: a replacement only yields letters,
  // and a run of filtered characters always ends up as one "-".
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto [r, n] = decodeRune(name);
    name.remove_prefix(n == 0 ? 1 : n);
    if (auto s = spelledOut(r); !s.empty()) {
      out += s;
    } else if (keeps(r)) {
      out += static_cast<char>(r);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  std::string halved;
  halved.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    halved += out[i];
    if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') ++i;
  }
  return std::string(trim(halved, "-."));
}

}  // namespace pelkar
