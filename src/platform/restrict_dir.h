#pragma once
// Folder access rights: restricts a folder and everything below it to the running account
// (folders 0700, regular files 0600). Symbolic links are neither followed nor changed.
// Owners are left as they are, so a command run as root on a service account's folder does
// not lock that account out. Throws Error with a German message on the first failure.

#include <string>

namespace pelkar {

void restrictDir(const std::string& path);

}  // namespace pelkar
