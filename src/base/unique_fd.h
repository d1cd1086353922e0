#pragma once
// A file descriptor that closes itself: for the few places that read a file through the
// system calls directly (size first, then a range) instead of through base/fs.h.

#include <unistd.h>

namespace pelkar {

// Owns `fd` (a negative value owns nothing) and closes it when it goes out of scope. Moves,
// does not copy; not safe to share between threads.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace pelkar
