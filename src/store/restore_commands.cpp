/*
 * Runs the two offline restore commands, which share one path: scan picks out two flags, an empty
 * required one ends in the usage text and 2, and the work runs in a try that turns a
 * std::exception into a "Fehler" line and 1. The first command can leave a directory without a
 * data key; it then prints the call of the second, which makes the key files again.
 */
#include "store/restore_commands.h"

#include <cstdio>
#include <exception>

#include "base/fs.h"
#include "platform/executable.h"
#include "platform/keyprotect.h"
#include "store/backup.h"
#include "store/recovery.h"

namespace pelkar {
namespace {

// Only the exact forms "--name value" count; a flag without a value and every other word
// are passed over, and a later occurrence wins.
void scan(const std::vector<std::string>& args, std::string_view a, std::string& va,
          std::string_view b, std::string& vb) {
  // The bound leaves room for a value, so a flag in last place is ignored. The value is consumed
  // whatever it looks like: "--von --data x" sets the first to "--data" and passes over x.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a) {
      va = args[++i];
    } else if (args[i] == b) {
      vb = args[++i];
    }
  }
}

}  // namespace

int runRestoreBackup(const std::vector<std::string>& args, const std::string& defaultDir) {
  std::string from, dir = defaultDir;
  scan(args, "--von", from, "--data", dir);
  if (from.empty()) {
    std::puts("Aufruf: sicherung-wiederherstellen --von <Sicherungsstand-Ordner> [--data ORDNER]");
    return 2;
  }
  try {
    restoreBackup(from, dir, MasterKeys::fromEnvironment());
  } catch (const std::exception& e) {
    std::printf("Fehler: %s\n", e.what());
    return 1;
  }
  std::printf("Sicherung zurückgespielt nach %s\n", dir.c_str());
  if (!realFS().exists(joinPath(dir, DataDir::kDataKey))) {
    std::printf(
        "Kein Datenschlüssel auf diesem Rechner – jetzt ausführen: %s schluessel-wiederherstellen "
        "--code <Wiederherstellungsschlüssel>\n",
        executableName().c_str());
  }
  return 0;
}

int runRestoreKey(const std::vector<std::string>& args, const std::string& defaultDir) {
  std::string code, dir = defaultDir;
  scan(args, "--code", code, "--data", dir);
  if (code.empty()) {
    std::puts(
        "Aufruf: schluessel-wiederherstellen --code XXXXX-XXXXX-XXXXX-XXXXX-XXXXX [--data ORDNER]");
    return 2;
  }
  // Opening and claiming the directory stay inside the try as well, so their exceptions also end
  // in exit code 1, before any key is restored.
  try {
    DataDir data(dir, MasterKeys::fromEnvironment());
    data.claim("schluessel-wiederherstellen");
    const RestoredKeys r = restoreKeys(data, code);
    std::puts("Schlüssel wiederhergestellt und für diesen Rechner geschützt.");
    if (!r.vault) {
      std::puts(
          "Hinweis: Die Wiederherstellungsdatei enthält keinen Tresorschlüssel – nur der "
          "Datenschlüssel wurde wiederhergestellt.");
    }
    return 0;
  } catch (const std::exception& e) {
    std::printf("Fehler: %s\n", e.what());
    return 1;
  }
}

}  // namespace pelkar
