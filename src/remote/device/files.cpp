#include "remote/device/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/user_dirs.h"
#include "remote/device/chat_pick.h"

namespace pelkar {
namespace {

constexpr std::string_view kNotAllowed = "Dateiübertragung ist für diese Sitzung nicht erlaubt.";
constexpr std::string_view kPickRefused =
    "Dateiübertragung ist nicht erlaubt oder es läuft bereits eine Auswahl.";
constexpr std::string_view kDeclined = "Der Benutzer hat die Übertragung abgelehnt.";

const re2::RE2& unsafeName() {
  static const re2::RE2 re(R"([^\p{L}\p{N}._ ()\-])");
  return re;
}

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// The length of a Windows volume name at the start: "C:" or "\\host\share".
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i + 1 < p.size() && !isSep(p[i + 1])) {
      ++i;
      while (i < p.size() && !isSep(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

// The last element of a path as Windows reads it.
std::string windowsBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeLen(p));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string receivedDir() {
  if (const char* d = std::getenv("TOLVI_RC_FILES"); d && *d) return d;
  const std::string home = userHome();
  if (home.empty()) throw Error("Benutzerordner nicht gefunden");
  return joinPath(joinPath(home, "Downloads"), "Fernwartung");
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("Schreiben fehlgeschlagen: ") + std::strerror(errno));
    }
    data.remove_prefix(size_t(n));
  }
}

bool allowed(const fileSession& s) {
  return s.req.Files && !s.req.ViewOnly && s.userFiles.load() && s.consented.load();
}

// Sends the whole file in parts, then "filedone"; false when a write failed on the way.
bool sendFile(const fileSession& s, const std::string& name, std::string_view data) {
  const std::string digest = sha256Hex(data);
  // The transfer id has the form of the system's object ids.
  const std::string id = randHexN(10);
  const int64_t parts = int64_t((data.size() + kFilePartBytes - 1) / kFilePartBytes);
  for (int64_t i = 0; i < parts; ++i) {
    const size_t from = size_t(i) * kFilePartBytes;
    const std::string msg =
        linkFilePart(id, i, data.substr(from, std::min(kFilePartBytes, data.size() - from)));
    if (!s.send(msg)) return false;
  }
  s.log(fmt::format("Datei an den Techniker gesendet: {} ({} Byte, SHA-256 {})", name, data.size(),
                    digest));
  s.send(linkFileDone(id, baseName(name), int64_t(data.size()), digest, parts));
  return true;
}

void decline(const fileSession& s) {
  s.send(linkFileErr(kDeclined));
  s.log("Dateiübertragung zum Techniker abgelehnt");
}

bool testWithoutWindows(const rcRequest& req) {
  const char* ui = std::getenv("TOLVI_RC_TEST_UI");
  return !req.Auto.empty() && !(ui && std::string_view(ui) == "1");
}

}  // namespace

int64_t deviceFileMB(const rcRequest& req) {
  return std::min(req.MaxFileMB, kLinkFileMB);
}

std::string receivedFileName(std::string_view name) {
  std::string n = windowsBase(replaceAll(name, "\\", "/"));
  re2::RE2::GlobalReplace(&n, unsafeName(), "_");
  n = std::string(trim(n, ". "));
  return n.empty() ? "datei" : n;
}

std::string saveReceivedFile(std::string_view name, std::string_view data,
                             const fileWriter& write) {
  const std::string dir = receivedDir();
  realFS().createDirs(dir, 0700);
  const std::string clean = receivedFileName(name);
  const size_t dot = clean.rfind('.');
  const std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : clean.substr(dot);
  std::string path = joinPath(dir, clean);
  int fd = -1;
  for (int n = 1;; ++n) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      throw Error(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    path = joinPath(dir, fmt::format("{} ({}){}", stem, n, ext));
  }
  try {
    if (write) {
      write(fd, data);
    } else {
      writeAll(fd, data);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    throw Error("Schließen fehlgeschlagen: " + why);
  }
  return path;
}

void workerFileFromTech(const gatewayMessage& m, const fileSession& s) {
  if (!allowed(s)) {
    s.send(linkFileErr(kNotAllowed));
    return;
  }
  const int64_t limitMB = deviceFileMB(s.req);
  const std::optional<std::string> data = base64Decode(m.Data);
  if (!data || int64_t(data->size()) > limitMB * 1'048'576) {
    s.send(linkFileErr(fmt::format("Datei ungültig oder größer als {} MB.", limitMB), m.Name));
    return;
  }
  const std::string digest = sha256Hex(*data);
  if (!m.SHA256.empty() && !equalFold(m.SHA256, digest)) {
    s.send(linkFileErr("Prüfsumme stimmt nicht – Datei verworfen.", m.Name));
    return;
  }
  std::string path;
  try {
    path = saveReceivedFile(m.Name, *data);
  } catch (const std::exception& e) {
    s.send(linkFileErr(std::string("Speichern nicht möglich: ") + e.what(), m.Name));
    return;
  }
  s.log(fmt::format("Datei empfangen: {} ({} Byte, SHA-256 {})", path, data->size(), digest));
  s.send(linkFileOK(baseName(path), int64_t(data->size()), digest));
}

void startFileGet(const gatewayMessage& m, const fileSession& s, std::jthread& task) {
  bool idle = false;
  if (!allowed(s) || !s.pickBusy.compare_exchange_strong(idle, true)) {
    s.send(linkFileErr(kPickRefused));
    return;
  }
  task = std::jthread([&s, who = m.From] {
    workerFileGet(s, who);
    s.pickBusy.store(false);
  });
}

void workerFileGet(const fileSession& s, const std::string& whoIn) {
  const std::string who = whoIn.empty() ? s.req.Tech : whoIn;
  const int64_t limit = s.req.MaxFileMB * 1'048'576;
  if (testWithoutWindows(s.req)) {
    const char* p = std::getenv("TOLVI_RC_PICKFILE");
    struct stat st {};
    if (!p || !*p || ::stat(p, &st) != 0 || st.st_size > limit) {
      decline(s);
      return;
    }
    std::string data;
    try {
      data = readFile(p);
    } catch (const std::exception&) {
      decline(s);
      return;
    }
    if (int64_t(data.size()) > limit) {
      decline(s);
      return;
    }
    sendFile(s, p, data);
    return;
  }
  struct picked {
    std::string name, data;
    bool sent = false;
  } pick;
  hostFilePick(
      who, int(s.req.MaxFileMB), s.ended,
      [&](const std::string& name, int64_t size, int, const std::string& b64, bool last) {
        if (pick.sent || size > limit || int64_t(pick.data.size()) > limit) return;
        const std::optional<std::string> raw = base64Decode(b64);
        if (!raw) return;
        pick.name = name;
        pick.data += *raw;
        if (last && int64_t(pick.data.size()) == size) {
          // A failed write ends the transfer silently; the file counts as handed over.
          sendFile(s, pick.name, pick.data);
          pick.sent = true;
        }
      },
      [&] {
        if (!pick.sent) decline(s);
      });
}

}  // namespace pelkar
