#include "platform/restrict_dir.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& p, const std::error_code& ec) {
  throw Error(fmt::format("Zugriffsrechte von {} lassen sich nicht setzen: {}", p.string(),
                          std::strerror(ec.value())),
              ec);
}

void setMode(const fs::path& p, mode_t mode) {
  if (chmod(p.c_str(), mode) != 0) fail(p, std::error_code(errno, std::generic_category()));
}

}  // namespace

void restrictDir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fail(path, std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode))
    throw Error(fmt::format("Zugriffsrechte von {} lassen sich nicht setzen: kein Ordner", path));
  // Top down, so that a folder is open to us again before we step into it.
  setMode(path, 0700);
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  if (ec) fail(path, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) fail(it->path(), ec);
    fs::file_status s = it->symlink_status(ec);
    if (ec) fail(it->path(), ec);
    if (fs::is_symlink(s)) continue;
    setMode(it->path(), fs::is_directory(s) ? 0700 : 0600);
  }
  if (ec) fail(path, ec);
}

}  // namespace pelkar
