#include "platform/key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs.h"

namespace pelkar {

KeyFileState machineKeyFile(const MasterKeys& keys) {
  KeyFileState s;
  s.path = keys.machineFile;
  if (s.path.empty()) return s;
  if (s.path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) s.path = joinPath(cwd, s.path);
  }
  s.path = cleanPath(s.path);
  struct stat st {};
  if (stat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    s.exists = true;
    s.mode = st.st_mode & 0777;
  }
  return s;
}

bool ownerOnlyDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace pelkar
