#include "platform/keyprotect.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"

namespace pelkar {
namespace {

// Envelope: version, scope, nonce, ciphertext, tag. The two header bytes and the scope's
// fixed text form the associated data, so neither can be swapped without the tag failing.
constexpr unsigned char kVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kHeaderLen = 2;
constexpr size_t kKeyLen = 32;

enum class Scope : unsigned char { kMachine = 1, kUser = 2 };

struct ScopeInfo {
  Scope scope;
  std::string_view entropy;
  const char* where;  // for the reason texts: "auf diesem Rechner" / "unter diesem Benutzerkonto"
  const char* other;  // the scope a foreign blob belongs to
};

const ScopeInfo kMachine{Scope::kMachine, kDpEntropy, "auf diesem Rechner", "Benutzerbereich"};
const ScopeInfo kUser{Scope::kUser, kDpEntropyUser, "unter diesem Benutzerkonto", "Rechnerbereich"};

[[noreturn]] void fail(const std::string& reason) {
  throw Error("DPAPI: " + reason);
}

std::string sysText(int err) {
  return std::strerror(err);
}

// The reason of a file-system failure as the system words it.
std::string reasonOf(const Error& e) {
  return e.code() ? sysText(e.code().value()) : e.what();
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// Reads the master key; false when the file does not exist.
bool readMaster(FileSystem& fs, const std::string& path, std::string& key) {
  try {
    key = fs.readFile(path);
  } catch (const Error& e) {
    if (e.notFound()) return false;
    fail(fmt::format("Hauptschlüssel {} nicht lesbar: {}", path, reasonOf(e)));
  }
  if (key.size() != kKeyLen) fail(fmt::format("Hauptschlüssel {} ist beschädigt", path));
  return true;
}

// Loads the master key, creating it when `create` is set and none exists yet. Creation
// makes the whole file under a name of its own before it becomes visible, so a reader
// never sees a partial key; when two starts race, both end with the winner's key.
std::string masterKey(FileSystem& fs, const std::string& path, bool create, const ScopeInfo& info) {
  if (path.empty()) fail("kein Benutzerverzeichnis gefunden");
  std::string key;
  if (readMaster(fs, path, key)) return key;
  if (!create)
    fail(fmt::format("Schlüssel lässt sich {} nicht öffnen (kein Hauptschlüssel unter {})",
                     info.where, path));
  std::string dir = dirName(path);
  try {
    fs.createDirs(dir, 0700);
  } catch (const Error& e) {
    fail(fmt::format("Ordner {} kann nicht angelegt werden: {}", dir, reasonOf(e)));
  }
  std::string fresh = randomBytes(kKeyLen);
  bool won = false;
  try {
    won = createFileOnce(fs, path, fresh, 0600);
  } catch (const Error& e) {
    fail(fmt::format("Hauptschlüssel {} kann nicht angelegt werden: {}", path, reasonOf(e)));
  }
  if (won) return fresh;
  if (!readMaster(fs, path, key))
    fail(fmt::format("Hauptschlüssel {} verschwand beim Anlegen", path));
  return key;
}

std::string aad(const ScopeInfo& info) {
  std::string a;
  a += char(kVersion);
  a += char(info.scope);
  a += info.entropy;
  return a;
}

std::string protect(const MasterKeys& keys, std::string_view plain, const ScopeInfo& info,
                    const std::string& path) {
  std::string key = masterKey(*keys.fs, path, true, info);
  std::string nonce = randomBytes(kNonceLen);
  std::string out;
  out += char(kVersion);
  out += char(info.scope);
  out += nonce;
  try {
    out += aesGcmSeal(key, nonce, plain, aad(info));
  } catch (const Error& e) {
    fail(e.what());
  }
  return out;
}

std::string unprotect(const MasterKeys& keys, std::string_view blob, const ScopeInfo& info,
                      const std::string& path) {
  if (blob.size() < kHeaderLen + kNonceLen + kTagLen || blob[0] != char(kVersion))
    fail("Daten sind kein geschützter Schlüssel");
  if (blob[1] != char(info.scope)) {
    if (blob[1] == char(Scope::kMachine) || blob[1] == char(Scope::kUser))
      fail(fmt::format("Schlüssel gehört zum {}", info.other));
    fail("Daten sind kein geschützter Schlüssel");
  }
  std::string key = masterKey(*keys.fs, path, false, info);
  try {
    return aesGcmOpen(key, blob.substr(kHeaderLen, kNonceLen), blob.substr(kHeaderLen + kNonceLen),
                      aad(info));
  } catch (const Error&) {
    fail(
        fmt::format("Schlüssel lässt sich {} nicht öffnen (anderer Hauptschlüssel oder "
                    "Daten verändert)",
                    info.where));
  }
}

}  // namespace

MasterKeys MasterKeys::fromEnvironment(FileSystem& fs) {
  MasterKeys keys;
  keys.fs = &fs;
  // Only a fallback needs the home folder; without one, that scope stays unusable.
  auto underHome = [](const char* var, const char* below, const char* file) -> std::string {
    if (const char* v = std::getenv(var); v && *v) return joinPath(v, file);
    std::string home = homeDir();
    return home.empty() ? "" : joinPath(joinPath(home, below), file);
  };
  if (const char* p = std::getenv("PELKAR_MACHINE_KEY_FILE"); p && *p) {
    keys.machineFile = p;
  } else if (geteuid() == 0 || access("/var/lib/pelkar", W_OK) == 0) {
    keys.machineFile = "/var/lib/pelkar/.machine-key";
  } else {
    keys.machineFile = underHome("XDG_STATE_HOME", ".local/state", "pelkar/.machine-key");
  }
  if (const char* p = std::getenv("PELKAR_USER_KEY_FILE"); p && *p) {
    keys.userFile = p;
  } else {
    keys.userFile = underHome("XDG_CONFIG_HOME", ".config", "pelkar/.user-key");
  }
  return keys;
}

std::string keyProtect(const MasterKeys& keys, std::string_view plain) {
  return protect(keys, plain, kMachine, keys.machineFile);
}
std::string keyUnprotect(const MasterKeys& keys, std::string_view blob) {
  return unprotect(keys, blob, kMachine, keys.machineFile);
}
std::string keyProtectUser(const MasterKeys& keys, std::string_view plain) {
  return protect(keys, plain, kUser, keys.userFile);
}
std::string keyUnprotectUser(const MasterKeys& keys, std::string_view blob) {
  return unprotect(keys, blob, kUser, keys.userFile);
}

}  // namespace pelkar
