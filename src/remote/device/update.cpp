#include "remote/device/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http_exchange.h"
#include "base/text.h"
#include "base/tls_pin.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "platform/executable.h"
#include "remote/common/update_manifest.h"
#include "remote/device/service.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpdateLimit = 300s;
constexpr size_t kManifestCap = 64 * 1024;

// Why a download stopped before its end: the answer was no program, the file could not be
// made, or the one byte past the signed size has arrived (nothing beyond can match).
struct downloadRefused {};
struct downloadFileFailed {};
struct downloadFull {};

// Writes the program into `path` as it arrives, at most `cap` bytes.
class downloadFile {
 public:
  downloadFile(std::string path, int64_t cap) : path_(std::move(path)), cap_(cap) {}
  downloadFile(const downloadFile&) = delete;
  downloadFile& operator=(const downloadFile&) = delete;
  ~downloadFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Created or emptied, 0700 also when it was there with another mode; a link in its place is
  // not followed.
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd_ < 0 || ::fchmod(fd_, 0700) != 0) throw downloadFileFailed{};
  }
  bool opened() const { return fd_ >= 0; }

  void append(std::string_view chunk) {
    const auto room = size_t(cap_ - written_);
    const std::string_view part = chunk.substr(0, std::min(room, chunk.size()));
    for (size_t at = 0; at < part.size();) {
      const ssize_t n = ::write(fd_, part.data() + at, part.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(fmt::format("{}: {}", path_, std::strerror(errno)));
      at += size_t(n);
    }
    written_ += int64_t(part.size());
    if (written_ >= cap_) throw downloadFull{};
  }

  // False when the last writes did not reach the file.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  std::string path_;
  int64_t cap_;
  int64_t written_ = 0;
  int fd_ = -1;
};

std::string hashOrEmpty(const std::string& path) {
  try {
    return sha256FileHex(path);
  } catch (const std::exception&) {
    // A program we cannot read is no current program: the update may still replace it.
    return {};
  }
}

}  // namespace

bool agentUpdateCheck(const agentOpts& opts, agentCfg& cfg, const deviceLog& log,
                      const agentUpdateHooks& hooks) {
  if (cfg.UpdateKey.empty()) return false;
  const std::string server(trimRight(cfg.Server, "/"));
  HttpSession http({}, pinTLS(cfg.Pin));

  updManifest m;
  try {
    HttpExchange ex;
    ex.url = server + "/download/manifest";
    ex.timeout = kUpdateLimit;
    ex.answerCap = kManifestCap;
    const HttpReply r = http.exchange(ex);
    if (r.status != 200 || r.truncated) return false;
    m = decodeManifest(r.body);
  } catch (const std::exception&) {
    return false;
  }

  if (const std::string next = rotatedKey(cfg.UpdateKey, m.Rotation);
      !next.empty() && next != cfg.UpdateKey) {
    bool signedByNext = true;
    try {
      verifyManifest(next, kVersion, m);
    } catch (const std::exception&) {
      signedByNext = false;
    }
    if (signedByNext) {
      // Trusted from now on in this process even when the file keeps the old key: a restart
      // then performs the same rotation again.
      cfg.UpdateKey = next;
      try {
        if (hooks.save) {
          hooks.save(opts, cfg);
        } else {
          opts.save(cfg);
        }
      } catch (const std::exception& e) {
        log(fmt::format("Neuer Aktualisierungsschlüssel konnte nicht gespeichert werden: {}",
                        e.what()));
        return false;
      }
      log("Aktualisierungsschlüssel gewechselt (Rotation, vom bisherigen Schlüssel bestätigt)");
    }
  }

  const std::string self = hooks.self.empty() ? executablePath() : hooks.self;
  if (hashOrEmpty(self) == toLower(m.SHA256)) return false;

  try {
    verifyManifest(cfg.UpdateKey, kVersion, m);
  } catch (const std::exception& e) {
    log(fmt::format("Aktualisierung abgelehnt: {}", e.what()));
    return false;
  }

  const std::string dir = joinPath(opts.Dir, "update");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return false;
  const std::string path = joinPath(dir, "Pelkar.new.exe");

  downloadFile file(path, m.Size + 1);
  bool copied = true;
  try {
    HttpExchange ex;
    ex.url = server + "/download/agent.exe";
    ex.timeout = kUpdateLimit;
    ex.sink = [&file](const HttpReply& head, std::string_view chunk) {
      if (!file.opened()) {
        if (head.status != 200) throw downloadRefused{};
        file.open();
      }
      file.append(chunk);
    };
    const HttpReply r = http.exchange(ex);
    if (r.status != 200) return false;
    if (!file.opened()) file.open();  // an empty answer: made, and refused below
  } catch (const downloadRefused&) {
    return false;
  } catch (const downloadFileFailed&) {
    return false;
  } catch (const downloadFull&) {
    // Everything that could match has arrived.
  } catch (const std::exception&) {
    // Before the answer began nothing was fetched; after it the copy is incomplete.
    if (!file.opened()) return false;
    copied = false;
  }
  if (!file.close()) copied = false;

  if (!copied || hashOrEmpty(path) != toLower(m.SHA256)) {
    ::unlink(path.c_str());
    log("Aktualisierung verworfen: Prüfsumme der Datei stimmt nicht zum signierten Manifest");
    return false;
  }

  log(fmt::format("Aktualisierung auf Version {} geprüft (SHA-256 {}) – wird eingespielt",
                  m.Version, m.SHA256.substr(0, 12)));
  try {
    if (hooks.startHelper) {
      hooks.startHelper(opts, path, self);
    } else {
      startUpdateHelper(opts, path, self);
    }
  } catch (const std::exception& e) {
    log(fmt::format("Aktualisierung nicht gestartet: {}", e.what()));
    return false;
  }
  return true;
}

}  // namespace pelkar
