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
#include "platform/executable.h"
#include "base/version.h"

namespace pelkar {
namespace {

// The first word of the process's command line, as the shell passed it.
std::string commandName() {
  try {
    std::string cmdline = readFile("/proc/self/cmdline");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::string name = baseName(first);
    if (!name.empty() && name != "." && name != "/") return name;
  } catch (const std::exception&) {
  }
  return executableName();
}

bool writable(const char* path) {
  return access(path, W_OK) == 0;
}

}  // namespace

void usage() {
  // Each line: the command words after the executable's name and the remark (may be empty).
  static const std::vector<std::pair<std::string_view, std::string_view>> kLines = {
      {"", "Konsole öffnen (startet bei Bedarf den lokalen Server)"},
      {"console --server URL", "Konsole mit einem entfernten Server verbinden"},
      {"server [--listen :8080] [--data ORDNER] [--demo]", ""},
      {"agent install --server URL --key SCHLÜSSEL", "(als Administrator)"},
      {"agent uninstall", ""},
      {"agent run --server URL [--key SCHLÜSSEL] [--once]", ""},
      {"reset-password --user BENUTZERNAME [--data ORDNER]", ""},
      {"import-mails --file IMPORT.json [--data ORDNER]", "(Server vorher beenden)"},
      {"server --tls auto ...", "HTTPS mit selbst erzeugtem Zertifikat"},
      {"sicherung-wiederherstellen --von SICHERUNGSSTAND [--data ORDNER]", ""},
      {"schluessel-wiederherstellen --code WIEDERHERSTELLUNGSSCHLÜSSEL [--data ORDNER]", ""},
      {"version", ""},
  };
  const std::string exe = commandName();
  // The remarks start in one column, two blanks after the longest line that carries one.
  size_t column = 0;
  for (const auto& [words, remark] : kLines) {
    if (!remark.empty()) column = std::max(column, runeCount(words));
  }
  column += 2;
  std::string out =
      fmt::format("{} {} – Service-Management und Überwachung\n\n", kProductName, kVersion);
  for (const auto& [words, remark] : kLines) {
    std::string line = "  " + exe;
    if (!words.empty()) line += " " + std::string(words);
    if (!remark.empty()) {
      line.append(column - runeCount(words) + (words.empty() ? 1 : 0), ' ');
      line += remark;
    }
    out += line;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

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

std::optional<int> parseFlags(FlagSet& flags, const std::string& command,
                              const std::vector<std::string>& args) {
  try {
    flags.parse(args);
    return std::nullopt;
  } catch (const FlagSet::HelpRequested&) {
    std::fprintf(stderr, "Verwendung von %s:\n%s", command.c_str(), flags.usage().c_str());
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\nVerwendung von %s:\n%s", e.what(), command.c_str(),
                 flags.usage().c_str());
    return 2;
  }
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  // The kernel marks a file that was replaced since the start; the path is still the one
  // the program was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (hasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace pelkar
