#pragma once
// The bytes under the HTTP server's connections: a socket whose blocking-style reads and
// writes give up at a deadline (DeadlineSocket), plain TCP or TLS over it under one interface
// (Transport), the parser's view of a transport (ParserStream) and the read buffers a thread
// keeps between connections. Internal to the server (see server_state.h).
//
// Threads and locks: a socket and its transport belong to the one thread that serves its
// connection at a time, and none of them locks; other threads reach a socket only through
// sendAll (see there) and through its connection's lock (Connection::interrupt, close). The
// spare buffers are per thread. Promises: a read or write never waits past its deadline; a
// read's wait that the stop signal (interruptFd) ends fails with operation_aborted, and with
// `noWait` a read that finds nothing fails with would_block at once, which is how the pool
// reads.
//
// Also the namespaces, clock and deadline helpers every file of the server uses.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace pelkar::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr Clock::time_point kNever = Clock::time_point::max();

inline Clock::time_point deadlineAfter(Clock::time_point from, milliseconds limit) {
  return limit.count() > 0 ? from + limit : kNever;
}

inline Clock::time_point earlier(Clock::time_point a, Clock::time_point b) {
  return a < b ? a : b;
}

// An idle connection gives its read buffer up; each thread keeps one small buffer so given
// up for the next connection whose request it reads, so that a busy server does not free
// and allocate a buffer for every request. Larger ones are freed.
void keepSpare(beast::flat_buffer& buf);
void takeSpare(beast::flat_buffer& buf);

// Told when a write finds the client's side full and has to wait for it to read. Not a
// virtual call: the sanitizers check a virtual call's object by writing it to a pipe,
// which fails, and reports the object as bad, when the process has run out of descriptors.
class WaitingAnswer;
void answerWaits(WaitingAnswer& answer);

// A non-blocking socket whose blocking-style reads and writes give up at a deadline. An
// optional second descriptor (the server's stop signal) can end a wait early; reads then
// fail with operation_aborted. Models Asio's sync stream concepts so that the TLS layer
// and the HTTP parser can run over it.
class DeadlineSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineSocket(tcp::socket s) : sock_(std::move(s)) {
    sock_.non_blocking(true);
    fd_ = sock_.native_handle();
  }

  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  executor_type get_executor() { return sock_.get_executor(); }
  int fd() const { return fd_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    asio::mutable_buffer b = firstNonEmpty<asio::mutable_buffer>(buffers);
    ec = {};
    if (b.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      // The pool never waits on a socket: it hears again when more has arrived.
      if (noWait) {
        ec = asio::error::would_block;
        return 0;
      }
      // While closing, what has not arrived yet is not waited for.
      if (closing) {
        ec = asio::error::eof;
        return 0;
      }
      if (!wait(POLLIN, readDeadline, interruptFd, ec)) return 0;
    }
  }

  // Several buffers go out in one system call, so that a chunk's framing and its data need
  // neither a joined copy nor a packet of their own.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    iovec iov[kGatherMost];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kGatherMost; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    if (capture) {
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) {
        capture->append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        total += iov[i].iov_len;
      }
      return total;
    }
    return sendSome(iov, count, writeDeadline, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for `events`; false with `ec` set at the deadline.
  bool waitReady(short events, Clock::time_point deadline, error_code& ec) {
    return wait(events, deadline, -1, ec);
  }

  // All of `data` straight to the socket, past `capture` and the deadline members, so that
  // it may run beside a thread that uses those.
  void sendAll(std::string_view data, Clock::time_point deadline, error_code& ec) {
    ec = {};
    while (!data.empty()) {
      iovec one{const_cast<char*>(data.data()), data.size()};
      const size_t n = sendSome(&one, 1, deadline, ec);
      if (ec) return;
      data.remove_prefix(n);
    }
  }

  Clock::time_point readDeadline = kNever;
  Clock::time_point writeDeadline = kNever;
  // A write that the client lets wait this long without taking a byte fails (zero: only the
  // deadline counts), so that a client that stops reading holds its thread only that long.
  milliseconds writeStall{0};
  WaitingAnswer* onWait = nullptr;
  int interruptFd = -1;
  bool closing = false;
  bool noWait = false;
  // While set, writes land here instead of on the socket: the TLS layer's records, taken
  // under a lock and sent after it.
  std::string* capture = nullptr;
  // Called before a read or write waits for the network: the pool takes the request's
  // thread out of its seat then.
  std::function<void()> beforeWait;

 private:
  static constexpr size_t kGatherMost = 16;

  // What one system call sends of `iov`, waiting until `deadline` for room.
  size_t sendSome(iovec* iov, size_t count, Clock::time_point deadline, error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (onWait) answerWaits(*onWait);
      auto until = writeStall.count() > 0 ? earlier(deadline, Clock::now() + writeStall) : deadline;
      if (!wait(POLLOUT, until, -1, ec)) return 0;
    }
  }

  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  bool wait(short events, Clock::time_point deadline, int interrupt, error_code& ec) {
    if (beforeWait) beforeWait();
    for (;;) {
      int timeout = -1;
      if (deadline != kNever) {
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd fds[2] = {{fd_, events, 0}, {interrupt, POLLIN, 0}};
      int n = ::poll(fds, interrupt >= 0 ? 2 : 1, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (n == 0) continue;  // the deadline check above decides
      if (interrupt >= 0 && fds[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return false;
      }
      return true;  // ready, or an error the next call will report
    }
  }

  tcp::socket sock_;
  int fd_ = -1;
};

// Plain TCP or TLS under one interface.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual DeadlineSocket& socket() = 0;
  virtual bool isTls() const = 0;
  virtual size_t readSome(void* data, size_t size, error_code& ec) = 0;
  virtual void writeAll(std::string_view data, error_code& ec) = 0;
  virtual void writeAll(std::span<const asio::const_buffer> data, error_code& ec) = 0;
  virtual void handshake(error_code& ec) { ec = {}; }
  // Tells the peer the stream ends (TLS close_notify); never waits for its answer.
  virtual void closeNotify() {}

  // Runs `writes` (of this transport) with what they send made into `out` instead of sent
  // (DeadlineSocket::capture): a TLS layer's records, for a writer that sends them later or
  // under a lock of its own.
  template <class Writes>
  void captureInto(std::string& out, Writes&& writes) {
    DeadlineSocket& s = socket();
    s.capture = &out;
    struct Reset {
      DeadlineSocket& s;
      ~Reset() { s.capture = nullptr; }
    } reset{s};
    writes();
  }
};

// While it lives, a read of the socket that finds nothing fails with would_block at once
// (DeadlineSocket::noWait); then the socket waits again as it did before.
class NoWaitScope {
 public:
  explicit NoWaitScope(DeadlineSocket& s) : s_(s), before_(s.noWait) { s_.noWait = true; }
  ~NoWaitScope() { s_.noWait = before_; }
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  DeadlineSocket& s_;
  bool before_;
};

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {}
  DeadlineSocket& socket() override { return s_; }
  bool isTls() const override { return false; }
  size_t readSome(void* data, size_t size, error_code& ec) override {
    return s_.read_some(asio::buffer(data, size), ec);
  }
  void writeAll(std::string_view data, error_code& ec) override {
    asio::write(s_, asio::buffer(data.data(), data.size()), whole, ec);
  }
  void writeAll(std::span<const asio::const_buffer> data, error_code& ec) override {
    asio::write(s_, data, whole, ec);
  }

 private:
  // Each system call is offered all that is left, not Asio's usual 64 KiB: a picture of a
  // few hundred kilobytes goes out in as many calls as the client's side needs, not four.
  static size_t whole(const error_code& ec, size_t) {
    return ec ? 0 : std::numeric_limits<size_t>::max();
  }
  DeadlineSocket s_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
  DeadlineSocket& socket() override { return s_.next_layer(); }
  bool isTls() const override { return true; }
  size_t readSome(void* data, size_t size, error_code& ec) override {
    size_t n = s_.read_some(asio::buffer(data, size), ec);
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    return n;
  }
  void writeAll(std::string_view data, error_code& ec) override {
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
  }
  void writeAll(std::span<const asio::const_buffer> data, error_code& ec) override {
    asio::write(s_, data, ec);
  }
  void handshake(error_code& ec) override { s_.handshake(ssl::stream_base::server, ec); }
  void closeNotify() override {
    DeadlineSocket& sock = s_.next_layer();
    sock.closing = true;
    sock.writeDeadline = earlier(sock.writeDeadline, Clock::now() + std::chrono::seconds(1));
    error_code ec;
    s_.shutdown(ec);
  }

 private:
  ssl::stream<DeadlineSocket> s_;
};

// The HTTP parser's view of a transport.
struct ParserStream {
  Transport& t;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return t.readSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace pelkar::http_internal
