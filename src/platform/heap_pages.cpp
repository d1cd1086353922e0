#include "platform/heap_pages.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace pelkar {

namespace {

constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
// Set for the second start only: what GLIBC_TUNABLES was before it ("=" and the text, or "-"
// where it was unset). It also tells the second start that it is one, so that a system that
// drops the tunable cannot make the process start itself over and over.
constexpr const char* kWas = "PELKAR_TUNABLES_WAS";

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Only in the kernel's "madvise" mode does the tunable change anything: "always" gives the
// heap huge pages anyway, "never" to nobody.
bool hugePagesOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(in, line) && line.find("[madvise]") != std::string::npos;
}

// The process's arguments as it was started, with argv[0]; empty where they cannot be read.
std::vector<std::string> commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(std::move(a));
  return args;
}

void restoreTunables(const char* was) {
  if (was[0] == '=') {
    setenv("GLIBC_TUNABLES", was + 1, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
  unsetenv(kWas);
}

}  // namespace

std::optional<std::string> tunablesWithHugePages(const char* current) {
  const std::string_view cur = current ? current : "";
  for (const std::string& item : split(cur, ":")) {
    if (std::string_view(item).substr(0, item.find('=')) == kTunable) return std::nullopt;
  }
  std::string out(cur);
  if (!out.empty()) out += ':';
  out += kTunable;
  out += "=1";
  return out;
}

void startWithHugePages() {
  if (const char* was = std::getenv(kWas)) {
    // The second start: glibc has read the tunable, and the children get what the first had.
    restoreTunables(was);
    return;
  }
  if (kSanitized || getauxval(AT_SECURE) != 0 || !hugePagesOnRequest()) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> tunables = tunablesWithHugePages(current);
  if (!tunables) return;
  std::vector<std::string> args = commandLine();
  if (args.empty()) return;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string was = current ? "=" + std::string(current) : "-";
  setenv(kWas, was.c_str(), 1);
  setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  execv("/proc/self/exe", argv.data());
  // Not started anew: this process goes on with the heap as it is.
  restoreTunables(was.c_str());
}

}  // namespace pelkar
