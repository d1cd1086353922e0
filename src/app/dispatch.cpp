#include "app/dispatch.h"

#include <cstdio>
#include <functional>
#include <string_view>

#include "server/app.h"
#include "server/cli.h"
#include "server/reset_password.h"
#include "base/version.h"

namespace pelkar {
namespace {

using Words = std::vector<std::string>;

struct Role {
  std::string_view word;
  std::function<int(const Words& rest)> run;
};

int printVersion(const Words&) {
  std::printf("%s %s %s\n", kProductName, kVersion, kPlatform);
  return 0;
}

int printUsage(const Words&) {
  usage();
  return 0;
}

// Each role joins this table with its subsystem.
const std::vector<Role>& roles() {
  static const std::vector<Role> table = {
      {"server", runServer},       {"reset-password", resetPassword},
      {"version", printVersion},   {"-v", printVersion},
      {"--version", printVersion}, {"help", printUsage},
      {"-h", printUsage},          {"--help", printUsage},
      {"/?", printUsage},
  };
  return table;
}

}  // namespace

int dispatch(const Words& args) {
  // Without a word the desktop console opens; until it exists, such a start gets the usage.
  if (!args.empty()) {
    const std::string& first = args.front();
    const Words rest(args.begin() + 1, args.end());
    for (const Role& role : roles()) {
      if (role.word == first) return role.run(rest);
    }
    if (!first.empty() && first.front() == '-') return runServer(args);
  }
  usage();
  return 2;
}

}  // namespace pelkar
