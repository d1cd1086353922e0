/*
 * Plays both sides of one connection over a socket pair: the calling thread runs the server's loop
 * on one end, while two helper threads send the input to the other end and collect what comes
 * back.
 */
#include "base/http/exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/server_state.h"

namespace pelkar {

std::string serveExchange(const Handler& handler, std::string_view input,
                          const HttpServerOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw Error(fmt::format("socketpair: {}", std::strerror(errno)));
  }
  HttpServer::State st;
  st.handler = handler;
  st.opt = options;
  auto c = std::make_shared<Connection>();
  c->ioc = st.ioc;
  c->fd = fds[0];
  c->remote = "127.0.0.1:1";
  tcp::socket sock(*st.ioc);
  sock.assign(tcp::v4(), fds[0]);
  c->t = std::make_unique<PlainTransport>(std::move(sock));
  // The client writes and reads on threads of its own, so that neither side's socket
  // buffer can stall the other.
  std::thread writer([fd = fds[1], input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a server that closes early into a failed send, which ends this thread,
      // instead of a SIGPIPE.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string out;
  std::thread reader([fd = fds[1], &out] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  st.serveReady(c);
  // The reader stops only at the end of the stream or an error, so the server's end is closed
  // before the joins.
  c->close();
  writer.join();
  reader.join();
  ::close(fds[1]);
  return out;
}

}  // namespace pelkar
