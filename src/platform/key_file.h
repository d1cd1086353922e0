#pragma once
// What the security checks ask of the machine key file and of the data directory: where
// the file lies and who may read it. Plain file-system queries; safe from any thread.

#include <string>

#include "platform/keyprotect.h"

namespace pelkar {

struct KeyFileState {
  std::string path;     // absolute, cleaned
  bool exists = false;  // a regular file
  unsigned mode = 0;    // permission bits (0777 mask)
};

// The machine key file of `keys`, looked up now.
KeyFileState machineKeyFile(const MasterKeys& keys);

// Whether `dir` belongs to the running account and gives group and others no rights.
bool ownerOnlyDir(const std::string& dir);

}  // namespace pelkar
