#include "app/dispatch.h"

#include <cstdio>
#include <string_view>

#include "base/version.h"

namespace pelkar {
namespace {

// The role whose words include `word`, or null.
const Role* findRole(Modules modules, std::string_view word) {
  for (const Module* m : modules) {
    for (const Role& role : m->roles) {
      for (std::string_view w : role.words) {
        if (w == word) return &role;
      }
    }
  }
  return nullptr;
}

int printVersion(const RoleCall&) {
  std::printf("%s %s %s\n", kProductName, kVersion, kPlatform);
  return 0;
}

int printUsage(const RoleCall& call) {
  usage(call.modules);
  return 0;
}

Module make() {
  Module m;
  m.name = "dispatch";
  m.roles = {
      {{"version", "-v", "--version"}, printVersion, {{12, "version", ""}}},
      {{"help", "-h", "--help", "/?"}, printUsage, {}},
  };
  return m;
}

}  // namespace

const Module& commandLineModule() {
  static const Module m = make();
  return m;
}

int dispatch(Modules modules, const Words& args, const OverlayConfig& config) {
  const auto setting = [&](const char* key) {
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
  };
  const std::string mode = setting("mode");
  if (mode == "schnellhilfe" && (args.empty() || args.front().starts_with("-psn"))) {
    if (const Role* agent = findRole(modules, "fernwartung-agent")) {
      const Words words = {"schnellhilfe", "--server", setting("server")};
      return agent->run({"fernwartung-agent", words, modules});
    }
  }
  if (mode == "hilfe" && args.empty()) {
    if (const Role* helper = findRole(modules, "hilfe")) return helper->run({"hilfe", {}, modules});
  }
  // Without a word the desktop console opens.
  if (args.empty()) {
    if (const Role* console = findRole(modules, "console")) return console->run({"", {}, modules});
  } else {
    const std::string& first = args.front();
    const Words rest(args.begin() + 1, args.end());
    if (const Role* role = findRole(modules, first)) return role->run({first, rest, modules});
    // Server flags may come without the word "server".
    if (!first.empty() && first.front() == '-') {
      if (const Role* server = findRole(modules, "server")) {
        return server->run({"server", args, modules});
      }
    }
  }
  usage(modules);
  return 2;
}

}  // namespace pelkar
