#pragma once
// A file size limit for the whole process, for as long as the object lives: writes past
// `bytes` fail with EFBIG, as on a full disk, instead of raising SIGXFSZ. The limit and the
// signal's handling are put back as they were at the end, so the tests after it write freely.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <stdexcept>

namespace pelkar::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(int64_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &oldAction_) != 0 || ::getrlimit(RLIMIT_FSIZE, &old_) != 0)
      throw std::runtime_error("FileSizeLimit: SIGXFSZ or RLIMIT_FSIZE");
    const rlimit small{rlim_t(bytes), old_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
      ::sigaction(SIGXFSZ, &oldAction_, nullptr);
      throw std::runtime_error("FileSizeLimit: setrlimit");
    }
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
};

}  // namespace pelkar::testing
