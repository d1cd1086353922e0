#include "platform/executable.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "base/fs.h"

namespace pelkar {

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view path(buf, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

std::string executableName() {
  std::string path = executablePath();
  return path.empty() ? "pelkar" : baseName(path);
}

}  // namespace pelkar
