#include "store/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {

// The open lock file; the kernel holds the lock for as long as it stays open.
class DataDir::Claim {
 public:
  explicit Claim(int fd) : fd_(fd) {}
  ~Claim() { close(fd_); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  int fd_;
};

namespace {

// "server 1234" as the holder wrote it; empty parts when the file says nothing usable.
struct Holder {
  std::string name;
  std::string pid;
};

Holder readHolder(FileSystem& fs, const std::string& path) {
  Holder h;
  try {
    std::string text(trimSpace(fs.readFile(path)));
    size_t sp = text.rfind(' ');
    if (sp == std::string::npos) return h;
    h.name = text.substr(0, sp);
    h.pid = text.substr(sp + 1);
  } catch (const std::exception&) {
  }
  return h;
}

std::string refusal(const std::string& dir, std::string_view asking, const Holder& h) {
  std::string process = h.pid.empty() ? "" : fmt::format(" (Prozess {})", h.pid);
  if (h.name == kServerHolder) {
    if (asking == kServerHolder) {
      return fmt::format("Auf dem Datenverzeichnis {} läuft bereits ein Server{}.", dir, process);
    }
    return fmt::format(
        "Auf dem Datenverzeichnis {} läuft gerade ein Server{}. Bitte den Server zuerst "
        "beenden – er würde die Änderung sonst beim nächsten Speichern überschreiben.",
        dir, process);
  }
  std::string who = h.name.empty() ? "einem anderen Pelkar-Prozess" : "„" + h.name + "“";
  return fmt::format(
      "Das Datenverzeichnis {} wird gerade von {}{} verwendet. Bitte warten, "
      "bis der Vorgang beendet ist.",
      dir, who, process);
}

}  // namespace

DataDir::DataDir(std::string path, MasterKeys keys, FileSystem& fs)
    : path_(std::move(path)), keys_(std::move(keys)), fs_(&fs) {}

void DataDir::claim(std::string_view holder) {
  try {
    fs_->createDirs(path_, 0700);
  } catch (const Error& e) {
    // The claim comes before the store is opened, so it meets an uncreatable folder first;
    // the fault reads the same whichever step finds it.
    rethrowWith(std::string(kDataKeyContext), e);
  }
  const std::string path = file(kLock);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw Error(
        fmt::format("Sperrdatei {} kann nicht angelegt werden: {}", path, std::strerror(errno)));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) throw Error(refusal(path_, holder, readHolder(*fs_, path)));
    throw Error(
        fmt::format("Sperrdatei {} kann nicht gesperrt werden: {}", path, std::strerror(err)));
  }
  auto claim = std::make_shared<const Claim>(fd);
  // Only the holder writes the file, and only while it holds the lock.
  std::string who = fmt::format("{} {}\n", holder, getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, who.data(), who.size(), 0) != ssize_t(who.size())) {
    // The claim holds without the name; a refused process then names no holder.
  }
  claim_ = std::move(claim);
}

}  // namespace pelkar
