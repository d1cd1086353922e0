/*
 * Makes sockets that are non-blocking underneath look blocking: each call tries the system call
 * first and polls only when it would block. Every connection and listener pairs its socket with an
 * eventfd; close() sets an atomic flag and then signals the eventfd, which ends a poll already
 * waiting. Asio resolves, connects and binds, then releases the descriptor to plain system calls.
 * Descriptors are closed in the destructors, so no thread may still be inside a call when its
 * object is destroyed.
 */
#include "base/tcp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/net.h"

namespace pelkar {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Error closedError() {
  return Error("Verbindung wurde geschlossen", std::make_error_code(std::errc::operation_canceled));
}

Error sysError(std::string_view what, int err) {
  return Error(fmt::format("Verbindungsfehler beim {}: {}", what, std::strerror(err)),
               std::error_code(err, std::generic_category()));
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Waits until `fd` is ready for `events`, the deadline passed (false) or `wake` was signalled
// (false, with `woken` set). A zero deadline waits without limit.
bool waitFor(int fd, short events, int wake, Clock::time_point deadline, bool& woken) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point{}) {
      // Rounded up, so 0.3 ms left still polls for 1 ms; rounding down would report the time-out
      // too early.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // A wait cut to INT_MAX, about 24 days, makes poll return 0, and the loop goes on with the
      // time left.
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sysError("Warten", errno);
    // Checked before the socket, so a close wins when both are ready. Nothing reads the eventfd,
    // so it stays signalled for every later wait.
    if (fds[1].revents != 0) {
      woken = true;
      return false;
    }
    // Errors and hang-ups count as ready too; the caller's next recv, send or accept reports them.
    if (n > 0) return true;
  }
}

Clock::time_point deadlineFor(milliseconds limit) {
  return limit.count() > 0 ? Clock::now() + limit : Clock::time_point{};
}

class TcpConn : public Conn {
 public:
  TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A constructor that throws gets no destructor call, so the descriptor it took over is closed
    // here, with errno saved first because close may change it.
    if (wake_ < 0) {
      int err = errno;
      ::close(fd_);
      throw sysError("Öffnen", err);
    }
  }
  ~TcpConn() override {
    ::close(fd_);
    ::close(wake_);
  }

  size_t read(char* buf, size_t size) override {
    if (size == 0) return 0;
    const Clock::time_point deadline = deadlineFor(milliseconds(readTimeout_.load()));
    for (;;) {
      if (closed_) throw closedError();
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // Our own shutdown also makes recv return 0. close() sets the flag before it shuts down,
        // so this second check keeps that apart from the peer's end.
        if (closed_) throw closedError();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) throw closedError();
        throw sysError("Lesen", errno);
      }
      bool woken = false;
      if (!waitFor(fd_, POLLIN, wake_, deadline, woken)) {
        if (woken) throw closedError();
        throw Error("Zeitüberschreitung beim Lesen", std::make_error_code(std::errc::timed_out));
      }
    }
  }

  void write(std::string_view data) override {
    // One limit covers all of the data, not each piece, so a time-out can come after part of it
    // was sent.
    const Clock::time_point deadline = deadlineFor(milliseconds(writeTimeout_.load()));
    while (!data.empty()) {
      if (closed_) throw closedError();
      // Without MSG_NOSIGNAL, writing to a connection the peer has dropped would raise SIGPIPE,
      // which by default ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) throw closedError();
        throw sysError("Schreiben", errno);
      }
      bool woken = false;
      if (!waitFor(fd_, POLLOUT, wake_, deadline, woken)) {
        if (woken) throw closedError();
        throw Error("Zeitüberschreitung beim Schreiben",
                    std::make_error_code(std::errc::timed_out));
      }
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // The descriptor stays open until the destructor, so that a thread still inside read
    // never meets a number the system has handed to someone else.
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void setReadTimeout(milliseconds t) override { readTimeout_ = t.count(); }
  void setWriteTimeout(milliseconds t) override { writeTimeout_ = t.count(); }
  const std::string& remoteAddr() const override { return remote_; }
  bool tls() const override { return false; }

 private:
  int fd_;
  int wake_ = -1;
  std::string remote_;
  std::atomic<bool> closed_{false};
  // In milliseconds; zero or less means no limit.
  std::atomic<int64_t> readTimeout_{0}, writeTimeout_{0};
};

}  // namespace

std::unique_ptr<Conn> tcpDial(std::string_view address, milliseconds timeout,
                              std::stop_token stop) {
  auto [host, port] = splitHostPort(address);
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket sock(io);
  // would_block stands for a dial still running; the handlers replace it with success or the final
  // error.
  boost::system::error_code result = asio::error::would_block;
  tcp::endpoint peer;
  // The handlers hold references to locals, which works because they run only inside run_for
  // below, on this thread.
  resolver.async_resolve(
      host, port, [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        if (ec) {
          result = ec;
          return;
        }
        asio::async_connect(sock, results,
                            [&](const boost::system::error_code& ec2, const tcp::endpoint& ep) {
                              result = ec2;
                              peer = ep;
                            });
      });
  // Unlike the read and write limits, a timeout of zero expires at once.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Short turns, so that a stop request is seen soon.
  while (result == asio::error::would_block) {
    if (stop.stop_requested()) {
      result = asio::error::operation_aborted;
      break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      result = asio::error::timed_out;
      break;
    }
    io.run_for(std::min<Clock::duration>(left, milliseconds(50)));
    // A context that ran out of work stays stopped, and run_for would return at once until it is
    // restarted.
    if (io.stopped() && result == asio::error::would_block) io.restart();
  }
  if (result) {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
    if (result == asio::error::timed_out) {
      throw Error("Zeitüberschreitung beim Verbindungsaufbau",
                  std::make_error_code(std::errc::timed_out));
    }
    if (result == asio::error::operation_aborted) throw closedError();
    throw Error(result.message(), std::error_code(result.value(), std::generic_category()));
  }
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // This overwrites a failure to set no_delay, which therefore does not fail the dial. Asio no
  // longer closes the descriptor after the release.
  int fd = sock.release(ec);
  if (ec) throw Error(ec.message());
  return std::make_unique<TcpConn>(fd, endpointText(peer));
}

// After the constructor only `closed` changes, so accept, close and the getters need no lock.
struct TcpListener::Impl {
  int fd = -1;
  int wake = -1;
  std::string address;
  uint16_t port = 0;
  std::atomic<bool> closed{false};
};

TcpListener::TcpListener(std::string_view address) : impl_(std::make_unique<Impl>()) {
  auto [host, port] = splitHostPort(address);
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("kann nicht auf {} lauschen: {}", address, why));
  };
  asio::io_context io;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  // An empty host listens on all IPv4 interfaces.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) throw fail(ec ? ec.message() : "unbekannte Adresse");
  tcp::acceptor acc(io);
  // Just the first resolved address is bound, even if the name has several.
  tcp::endpoint ep = results.begin()->endpoint();
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(SOMAXCONN, ec);
  if (ec) throw fail(ec.message());
  // Asked after bind, so that port 0 shows up as the port the system chose.
  tcp::endpoint local = acc.local_endpoint(ec);
  impl_->address = endpointText(local);
  impl_->port = local.port();
  impl_->fd = acc.release(ec);
  if (ec) throw fail(ec.message());
  ::fcntl(impl_->fd, F_SETFL, ::fcntl(impl_->fd, F_GETFL) | O_NONBLOCK);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) {
    ::close(impl_->fd);
    throw fail(std::strerror(errno));
  }
}

TcpListener::~TcpListener() {
  ::close(impl_->fd);
  ::close(impl_->wake);
}

std::unique_ptr<Conn> TcpListener::accept() {
  for (;;) {
    if (impl_->closed) throw Error("Der Listener ist geschlossen");
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // The listening socket is non-blocking: if the connection is gone between poll and here, this
    // gives EAGAIN instead of a block that close() could not end.
    int fd = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::endpoint ep;
      len = std::min<socklen_t>(len, static_cast<socklen_t>(ep.capacity()));
      std::memcpy(ep.data(), &sa, len);
      ep.resize(len);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpConn>(fd, endpointText(ep));
    }
    // A connection that was reset before it was taken is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw sysError("Annehmen", errno);
    bool woken = false;
    // Without a deadline this returns false only when woken, so the result can be dropped.
    waitFor(impl_->fd, POLLIN, impl_->wake, Clock::time_point{}, woken);
    if (woken) throw Error("Der Listener ist geschlossen");
  }
}

void TcpListener::close() {
  // The flag is set before the signal, so an accept that starts later also throws.
  if (impl_->closed.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

const std::string& TcpListener::address() const {
  return impl_->address;
}
uint16_t TcpListener::port() const {
  return impl_->port;
}

}  // namespace pelkar
