#include "platform/executable.h"

#include <unistd.h>

#include <climits>

#include "base/fs.h"

namespace pelkar {

std::string executableName() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "pelkar";
  std::string name = baseName(std::string_view(buf, size_t(n)));
  return name.empty() ? "pelkar" : name;
}

}  // namespace pelkar
