#pragma once
// Copying one file whole: kept out of fs.h, which nearly everything includes.

#include <sys/types.h>

#include <string>

namespace pelkar {

// Copies one file so that the target is complete or absent: "<target>.tmp" with exactly
// `mode` (whatever the umask), flushed and renamed over the target; the target's folder is
// made with `dirMode` when missing. A failed copy leaves the temporary file. Throws Error
// "<path>: <cause>".
void copyFile(const std::string& source, const std::string& target, mode_t mode = 0600,
              mode_t dirMode = 0700);

}  // namespace pelkar
