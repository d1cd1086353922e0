#pragma once
// The two offline commands on a data directory without a running server:
// "sicherung-wiederherstellen" (puts a snapshot back) and "schluessel-wiederherstellen"
// (re-creates the key files from the recovery code). Each is handed the words after its
// command word and the default data directory, prints its outcome on standard output and
// returns the exit code: 0 done, 1 failed ("Fehler: …"), 2 usage.

#include <string>
#include <vector>

namespace pelkar {

int runRestoreBackup(const std::vector<std::string>& args, const std::string& defaultDir);
int runRestoreKey(const std::vector<std::string>& args, const std::string& defaultDir);

}  // namespace pelkar
