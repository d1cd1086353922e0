#include "server/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/executable.h"

namespace pelkar {
namespace {

bool writable(const char* path) {
  return access(path, W_OK) == 0;
}

}  // namespace

std::string defaultDataDir() {
  if (const char* d = std::getenv("DATA_DIR"); d && *d) return d;
  // The program-data folder of a system installation; it counts when this process could
  // keep its data there, which is also where the machine key goes for such a process.
  if (access("/var/lib/pelkar", F_OK) == 0 ? writable("/var/lib/pelkar") : writable("/var/lib")) {
    return "/var/lib/pelkar/Daten";
  }
  if (std::string exe = executablePath(); !exe.empty()) return joinPath(dirName(exe), "daten");
  return "./daten";
}

}  // namespace pelkar
