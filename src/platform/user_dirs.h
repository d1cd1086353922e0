#pragma once
// The user's own folders on Linux: the home folder and the per-user data folder that stands
// in for LOCALAPPDATA. Read from the environment on every call.

#include <string>

namespace pelkar {

// $HOME; "" when unset or empty.
std::string userHome();
// $XDG_DATA_HOME, else ~/.local/share; "" when neither can be told.
std::string userDataHome();

}  // namespace pelkar
