#pragma once
// What the command-line roles share beside base's parseCommandFlags: the default data directory.
// The role table itself is made of the modules' roles (base/module.h), and the usage text from
// their lines.

#include <string>

namespace pelkar {

// The "data" option's default of every command that has one, first rule that applies:
// DATA_DIR when not empty; /var/lib/pelkar/Daten when this process may write there (or may
// create it below /var/lib); the folder "daten" beside the executable; "./daten". Neither
// creates nor tests the folder itself.
std::string defaultDataDir();

}  // namespace pelkar
