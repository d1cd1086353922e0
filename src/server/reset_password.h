#pragma once
// The command "reset-password": an administrator who has lost access sets a new random
// password for one user account directly in a data directory.

#include <string>
#include <vector>

namespace pelkar {

// Flags "data" (default defaultDataDir) and "user". Claims the data directory first, so it
// refuses while a server runs there (the server's next save would undo the change). Prints
// "Neues Kennwort: " and 16 characters on success and returns 0; "--user angeben" and 2
// without a user; the error text and 1 when the directory, the store or the user fails.
int resetPassword(const std::vector<std::string>& args);

}  // namespace pelkar
