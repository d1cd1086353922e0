#pragma once
// Where the running executable lives, for the default data folder, the agent download and
// messages that tell the user which command to run ("… – Wiederherstellungsschlüssel
// verwenden: pelkar …"). Both read /proc/self/exe on every call; thread-safe.

#include <string>

namespace pelkar {

// The executable's absolute path, "" when it cannot be found. Still the path it was
// started from after the file was replaced or deleted under the running process (an
// update in place): the kernel's " (deleted)" mark is no part of the name.
std::string executablePath();

// The file name of executablePath(), "pelkar" when that is unknown.
std::string executableName();

}  // namespace pelkar
