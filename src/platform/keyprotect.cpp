#include "platform/keyprotect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"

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
  const char* where;   // for the reason texts: "auf diesem Rechner" / "unter diesem Benutzerkonto"
  const char* other;   // the scope a foreign blob belongs to
};

const ScopeInfo kMachine{Scope::kMachine, kDpEntropy, "auf diesem Rechner", "Benutzerbereich"};
const ScopeInfo kUser{Scope::kUser, kDpEntropyUser, "unter diesem Benutzerkonto",
                      "Rechnerbereich"};

[[noreturn]] void fail(const std::string& reason) { throw Error("DPAPI: " + reason); }

std::string sysText(int err) { return std::strerror(err); }

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  fail("kein Benutzerverzeichnis gefunden");
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Creates every missing folder of `dir` with 0700; existing folders keep their rights.
void makeDirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      fail(fmt::format("Ordner {} kann nicht angelegt werden: {}", cur, sysText(errno)));
  }
}

// Reads the master key; false when the file does not exist.
bool readMaster(const std::string& path, std::string& key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail(fmt::format("Hauptschlüssel {} nicht lesbar: {}", path, sysText(errno)));
  }
  key.assign(kKeyLen + 1, '\0');  // one byte more, to notice a file that is too long
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      fail(fmt::format("Hauptschlüssel {} nicht lesbar: {}", path, sysText(err)));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got != kKeyLen) fail(fmt::format("Hauptschlüssel {} ist beschädigt", path));
  key.resize(kKeyLen);
  return true;
}

void syncFolder(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Publishes `tmp` under `path` unless `path` exists already. False when another process
// or thread was first; the caller then reads the winner's key.
bool publishOnce(const std::string& tmp, const std::string& path) {
  if (link(tmp.c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  // File systems without hard links: an exclusive rename does the same.
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  fail(fmt::format("Hauptschlüssel {} kann nicht angelegt werden: {}", path, sysText(errno)));
}

// Loads the master key, creating it when `create` is set and none exists yet. Creation
// writes a private temporary file completely and flushes it before it becomes visible, so
// a reader never sees a partial key; when two starts race, both end with the winner's key.
std::string masterKey(const std::string& path, bool create, const ScopeInfo& info) {
  std::string key;
  if (readMaster(path, key)) return key;
  if (!create)
    fail(fmt::format("Schlüssel lässt sich {} nicht öffnen (kein Hauptschlüssel unter {})",
                     info.where, path));
  std::string dir = dirName(path);
  makeDirs(dir);
  std::string fresh = randomBytes(kKeyLen);
  std::string tmp = path + ".tmp-" + hexEncode(randomBytes(6));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    fail(fmt::format("Hauptschlüssel {} kann nicht angelegt werden: {}", path, sysText(errno)));
  bool ok = write(fd, fresh.data(), fresh.size()) == ssize_t(fresh.size()) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    fail(fmt::format("Hauptschlüssel {} kann nicht angelegt werden: {}", path, sysText(err)));
  }
  bool won;
  try {
    won = publishOnce(tmp, path);
  } catch (...) {
    unlink(tmp.c_str());
    throw;
  }
  unlink(tmp.c_str());  // after link() the temporary name is a second name; after rename, gone
  syncFolder(dir);
  if (won) return fresh;
  if (!readMaster(path, key))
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

std::string protect(std::string_view plain, const ScopeInfo& info, const std::string& path) {
  std::string key = masterKey(path, true, info);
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

std::string unprotect(std::string_view blob, const ScopeInfo& info, const std::string& path) {
  if (blob.size() < kHeaderLen + kNonceLen + kTagLen || blob[0] != char(kVersion))
    fail("Daten sind kein geschützter Schlüssel");
  if (blob[1] != char(info.scope)) {
    if (blob[1] == char(Scope::kMachine) || blob[1] == char(Scope::kUser))
      fail(fmt::format("Schlüssel gehört zum {}", info.other));
    fail("Daten sind kein geschützter Schlüssel");
  }
  std::string key = masterKey(path, false, info);
  try {
    return aesGcmOpen(key, blob.substr(kHeaderLen, kNonceLen), blob.substr(kHeaderLen + kNonceLen),
                      aad(info));
  } catch (const Error&) {
    fail(fmt::format("Schlüssel lässt sich {} nicht öffnen (anderer Hauptschlüssel oder "
                     "Daten verändert)",
                     info.where));
  }
}

}  // namespace

std::string machineKeyPath() {
  if (const char* p = std::getenv("PELKAR_MACHINE_KEY_FILE"); p && *p) return p;
  if (geteuid() == 0 || access("/var/lib/pelkar", W_OK) == 0) return "/var/lib/pelkar/.machine-key";
  return joinPath(envOr("XDG_STATE_HOME", joinPath(homeDir(), ".local/state")),
                  "pelkar/.machine-key");
}

std::string userKeyPath() {
  if (const char* p = std::getenv("PELKAR_USER_KEY_FILE"); p && *p) return p;
  return joinPath(envOr("XDG_CONFIG_HOME", joinPath(homeDir(), ".config")), "pelkar/.user-key");
}

std::string keyProtect(std::string_view plain) { return protect(plain, kMachine, machineKeyPath()); }
std::string keyUnprotect(std::string_view blob) {
  return unprotect(blob, kMachine, machineKeyPath());
}
std::string keyProtectUser(std::string_view plain) { return protect(plain, kUser, userKeyPath()); }
std::string keyUnprotectUser(std::string_view blob) { return unprotect(blob, kUser, userKeyPath()); }

}  // namespace pelkar
