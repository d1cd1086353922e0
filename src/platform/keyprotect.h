#pragma once
// Protection of secret keys at rest, bound to this computer (machine scope) or to the
// running user account (user scope). A protected blob is opaque to callers: only the
// matching unprotect of the same scope, with the same master key, turns it back into the
// input. The master keys live outside every data directory (see docs/formats.md); where,
// is decided once per process by MasterKeys::fromEnvironment and handed to every call.
// The master key is created on the first protect call (safe against several processes
// starting at once) and never on an unprotect call.
//
// All functions are safe to call from any thread and keep no state between calls. Every
// failure throws Error whose text begins "DPAPI: " followed by a German reason; in
// particular a blob from another computer (another master key), from the other scope or
// a changed blob fails to open. No length rules apply: empty input is fine.

#include <string>
#include <string_view>

#include "base/fs.h"

namespace pelkar {

// The fixed texts that bind a blob to its scope. They enter the associated data of the
// envelope, never the key, and must not change, or every existing blob stops opening.
inline constexpr std::string_view kDpEntropy = "Quellmoor-Larvenkammer-z9";
inline constexpr std::string_view kDpEntropyUser = "Holtz-Anhang-Quittung-k7";

// Where the master key of each scope lives, and the file system its file is read and
// written through (which must outlive every copy). A plain value, made once when a process
// starts and handed down; tests make their own with paths inside a temp folder.
struct MasterKeys {
  // An empty path means no home folder could be found for it; the scope then fails with
  // "DPAPI: kein Benutzerverzeichnis gefunden" when it is used.
  std::string machineFile;
  std::string userFile;
  FileSystem* fs = &realFS();

  // The paths as the environment gives them now:
  //   machine: $PELKAR_MACHINE_KEY_FILE, else /var/lib/pelkar/.machine-key when running as
  //            root or when /var/lib/pelkar is writable, else
  //            ${XDG_STATE_HOME:-~/.local/state}/pelkar/.machine-key
  //   user:    $PELKAR_USER_KEY_FILE, else ${XDG_CONFIG_HOME:-~/.config}/pelkar/.user-key
  // ("~" is $HOME, else the account's home folder). Reads the environment; does not throw.
  static MasterKeys fromEnvironment(FileSystem& fs = realFS());
};

std::string keyProtect(const MasterKeys& keys, std::string_view plain);
std::string keyUnprotect(const MasterKeys& keys, std::string_view blob);
std::string keyProtectUser(const MasterKeys& keys, std::string_view plain);
std::string keyUnprotectUser(const MasterKeys& keys, std::string_view blob);

}  // namespace pelkar
