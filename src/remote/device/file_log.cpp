#include "remote/device/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "platform/user_dirs.h"

namespace pelkar {
namespace {

constexpr off_t kRotateAbove = 2'097'152;

std::string localDateTime() {
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (!localtime_r(&now, &local)) return "0000-00-00 00:00:00";
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf, size_t(n));
}

void appendLine(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    ::rename(path.c_str(), (path + ".alt").c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = localDateTime();
  line += "  ";
  line.append(text);
  line += '\n';
  // One write per line, so that lines of two processes on the same file never mix.
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace

deviceLog fileLogger(const std::string& path) {
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    try {
      realFS().createDirs(path.substr(0, slash), 0700);
    } catch (const std::exception&) {
      // Silent: each line then fails to open and is lost.
    }
  }
  auto mu = std::make_shared<std::mutex>();
  return [path, mu](std::string_view text) {
    std::lock_guard lock(*mu);
    appendLine(path, text);
  };
}

std::string sessionLogPath() {
  const std::string base = userDataHome();
  if (base.empty()) return "";
  return joinPath(joinPath(base, "TOLVI Fernwartung"), "sitzung.log");
}

}  // namespace pelkar
