#include "platform/user_dirs.h"

#include <cstdlib>

#include "base/fs.h"

namespace pelkar {

std::string userHome() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string userDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  if (const std::string h = userHome(); !h.empty()) return joinPath(h, ".local/share");
  return "";
}

}  // namespace pelkar
