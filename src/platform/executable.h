#pragma once
// The running executable's file name without folders, for messages that tell the user
// which command to run ("… – Wiederherstellungsschlüssel verwenden: pelkar …").
// "pelkar" when the name cannot be found. Thread-safe.

#include <string>

namespace pelkar {

std::string executableName();

}  // namespace pelkar
