#pragma once
// What the command-line roles share: the default data directory and the flag parsing. The role
// table itself is made of the modules' roles (base/module.h), and the usage text from their lines.

#include <optional>
#include <string>
#include <vector>

namespace pelkar {

class FlagSet;

// The "data" option's default of every command that has one, first rule that applies:
// DATA_DIR when not empty; /var/lib/pelkar/Daten when this process may write there (or may
// create it below /var/lib); the folder "daten" beside the executable; "./daten". Neither
// creates nor tests the folder itself.
std::string defaultDataDir();

// Parses a command's flags as every command does: on an error the message and the flag
// summary go to standard error and the result is exit code 2; "-h" prints the summary and
// gives 0. Nothing when parsing succeeded and the command goes on.
std::optional<int> parseFlags(FlagSet& flags, const std::string& command,
                              const std::vector<std::string>& args);

}  // namespace pelkar
