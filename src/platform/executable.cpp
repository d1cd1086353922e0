#include "platform/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace pelkar {
namespace {

constexpr std::string_view kMagic = "PELKAR-CONFIG1";
constexpr size_t kLenSize = 4;
constexpr size_t kFrame = 2 * kMagic.size() + kLenSize;  // 32
constexpr uint32_t kMaxConfig = 4096;
constexpr size_t kMinHandOut = 1 << 20;

uint32_t readLE32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
         uint32_t(uint8_t(b[3])) << 24;
}

// The text members of a JSON object. A value of another kind is passed over and the rest
// kept: the block's reader takes what it can and lets a missing "mode" decide.
OverlayConfig decodeConfig(std::string_view json) {
  OverlayConfig out;
  Json doc;
  try {
    doc = parseJson(json);
  } catch (const Error&) {
    return out;
  }
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (value.is_null()) {
      out[key] = "";
    }
  }
  return out;
}

}  // namespace

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view path(buf, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

std::string executableName() {
  std::string path = executablePath();
  return path.empty() ? "pelkar" : baseName(path);
}

std::string overlay(std::string_view json) {
  std::string out;
  out.reserve(kFrame + json.size());
  out += kMagic;
  out += json;
  const auto n = uint32_t(json.size());
  for (int shift = 0; shift < 32; shift += 8) out += char(n >> shift & 0xFF);
  out += kMagic;
  return out;
}

std::string_view stripOverlay(std::string_view exe) {
  if (exe.size() <= kFrame || !exe.ends_with(kMagic)) return exe;
  const uint64_t n = readLE32(exe.substr(exe.size() - kMagic.size() - kLenSize));
  // Signed, so that a length pointing before the start is seen as such.
  const int64_t start = int64_t(exe.size()) - int64_t(kFrame) - int64_t(n);
  if (start <= 0 || exe.substr(size_t(start), kMagic.size()) != kMagic) return exe;
  return exe.substr(0, size_t(start));
}

OverlayConfig parseOverlayTail(std::string_view tail, uint64_t fileSize) {
  constexpr size_t kTrailer = kLenSize + kMagic.size();  // 18
  if (fileSize < kFrame || tail.size() < kTrailer || tail.size() > fileSize ||
      !tail.ends_with(kMagic)) {
    return {};
  }
  const uint32_t n = readLE32(tail.substr(tail.size() - kTrailer));
  if (n > kMaxConfig || n + kTrailer > fileSize || n + kTrailer > tail.size()) return {};
  return decodeConfig(tail.substr(tail.size() - kTrailer - n, n));
}

OverlayConfig readOverlayFrom(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < off_t(kFrame)) return {};
  const auto size = uint64_t(st.st_size);
  const size_t want = size_t(std::min<uint64_t>(size, kMaxConfig + kLenSize + kMagic.size()));
  std::string tail(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd.get(), tail.data() + got, want - got, off_t(size - want + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    got += size_t(r);
  }
  return parseOverlayTail(tail, size);
}

OverlayConfig readOverlay() {
  const std::string path = executablePath();
  return path.empty() ? OverlayConfig{} : readOverlayFrom(path);
}

std::string windowsExeBytes(const std::string& exePath) {
  const Error none("keine Windows-Exe gefunden");
  if (exePath.empty()) throw none;
  const size_t slash = exePath.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : exePath.substr(0, slash + 1);
  for (const std::string& cand : {exePath, dir + "Pelkar.exe", dir + "pelkar.exe"}) {
    std::string bytes;
    try {
      bytes = readFile(cand);
    } catch (const Error&) {
      continue;
    }
    if (bytes.size() > kMinHandOut && bytes.starts_with("MZ")) return bytes;
  }
  throw none;
}

std::string selfExeBytes() {
  return windowsExeBytes(executablePath());
}

}  // namespace pelkar
