/*
 * Binds a loopback TCP socket to a port the kernel chooses and keeps it open until the object is
 * destroyed.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelkar::testing {

HeldPort::HeldPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind picks a free one and getsockname writes its number back.
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when the constructor throws.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("kein freier Port");
  }
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  close(fd_);
}

}  // namespace pelkar::testing
