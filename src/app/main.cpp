#include <cstdio>
#include <string>
#include <string_view>

#include "app/version.h"

namespace {

int printVersion() {
  std::printf("%s %s %s\n", pelkar::kProductName, pelkar::kVersion, pelkar::kPlatform);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "version" || first == "-v" || first == "--version") return printVersion();
  std::fprintf(stderr, "Verwendung: %s version\n", argc > 0 ? argv[0] : "pelkar");
  return 2;
}
