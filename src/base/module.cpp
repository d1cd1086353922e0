/*
 * Builds the help text from the usage lines that the modules' roles carry, and prints it.
 * usageText gathers the lines, orders them by rank, measures the remark column and only then
 * writes; usage hands it the name the process was started under.
 */
#include "base/module.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/version.h"

namespace pelkar {
namespace {

// The first word of the process's command line, as the shell passed it.
std::string commandName() {
  try {
    std::string cmdline = readFile("/proc/self/cmdline");
    // The kernel ends each argument with a NUL byte; without one, find gives npos and the whole
    // text is taken.
    std::string name = baseName(cmdline.substr(0, cmdline.find('\0')));
    if (!name.empty() && name != "." && name != "/") return name;
  } catch (const std::exception&) {
  }
  return toLower(kProductName);
}

}  // namespace

std::string usageText(Modules modules, std::string_view exe) {
  std::vector<UsageLine> lines;
  for (const Module* m : modules) {
    for (const Role& role : m->roles)
      lines.insert(lines.end(), role.usage.begin(), role.usage.end());
  }
  // Stable, so lines of equal rank stay in module, role and line order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const UsageLine& a, const UsageLine& b) { return a.rank < b.rank; });
  // The remarks start in one column, two blanks after the longest line that carries one.
  size_t column = 0;
  for (const UsageLine& l : lines) {
    if (!l.remark.empty()) column = std::max(column, runeCount(l.words));
  }
  column += 2;
  std::string out =
      fmt::format("{} {} – Service-Management und Überwachung\n\n", kProductName, kVersion);
  for (const UsageLine& l : lines) {
    out += "  ";
    out += exe;
    if (!l.words.empty()) {
      out += ' ';
      out += l.words;
    }
    if (!l.remark.empty()) {
      // A line without words lacks the blank after exe, hence the extra one: with column 7, a
      // five-letter command gets 2 blanks, empty words 8.
      out.append(column - runeCount(l.words) + (l.words.empty() ? 1 : 0), ' ');
      out += l.remark;
    }
    out += '\n';
  }
  return out;
}

void usage(Modules modules) {
  const std::string out = usageText(modules, commandName());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pelkar
