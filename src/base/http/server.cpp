#include "base/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Clock::time_point kNever = Clock::time_point::max();

// The disconnect watcher's set reports these numbers for its two wake-up descriptors;
// sockets are registered with numbers from kFirstWatchId on. A pool thread's set reports the
// stop signal as kShutdownWatchId, its queue of handed-back connections as kReadyId and a
// connection by its number, from kFirstWatchId on.
constexpr uint64_t kShutdownWatchId = 0, kWakeWatchId = 1, kFirstWatchId = 2;
constexpr uint64_t kReadyId = 1;

// How many reports a pool thread takes from its set at once.
constexpr int kPoolBatch = 32;

// A pool thread that has just served keeps looking for the next request this long before
// it sleeps: on a busy server the next request of its connections is a client's round trip
// away, tens of microseconds over a local network, and waking a thread that sleeps (on a
// virtual machine, a halted processor) takes longer than that. The looks cost a system
// call each and end at the first report, so a server at rest pays them once per request.
constexpr std::chrono::microseconds kPoolLookFor{30};

// While requests keep beginning, the watcher looks for those still running once per tick
// instead of on every request: requests shorter than that cost it nothing, and a long one
// is watched from at most a tick after its start.
constexpr milliseconds kWatchTick{100};

// How often the acceptor looks for connections whose wait ran out.
constexpr milliseconds kSweepTick{50};

// While requests run, the hang-up watcher looks this often for connections whose request
// has arrived in a seat whose thread is elsewhere (a handler, or descheduled by a busy
// machine): one still waiting on the next look moves to a seat whose thread waits for work.
constexpr milliseconds kStallTick{1};

// A request that has run this long while a request waits behind it in its seat, with no
// thread of the pool free to take that one, leaves the pool: another thread takes the seat,
// so that a short request waits for a long one at most this long and a tick of the stall
// watcher. Requests of the hot paths end well within it; one that runs past it and has
// nothing waiting behind it keeps its thread up to HttpServerOptions::leavePoolAfter.
constexpr milliseconds kShortBudget{2};

// A request that has used its thread's processor for this long since the watcher first saw
// it run (a tick or two after its start) leaves the pool even when nothing waits behind it,
// so that the seats' threads wait for new requests while long ones run beside them: a
// short request arriving then is served at once instead of after a look of the watcher and
// a seat given back. Processor time rather than time passed, so that a short request that a
// busy machine's scheduler holds up does not cost a thread hand-over.
constexpr std::chrono::nanoseconds kProcessorBudget = kShortBudget;

// The processor clock of the calling thread, which another thread may read; -1 when there is
// none.
clockid_t threadClock() {
  thread_local const clockid_t clock = [] {
    clockid_t id;
    return ::pthread_getcpuclockid(::pthread_self(), &id) == 0 ? id : clockid_t{-1};
  }();
  return clock;
}

// Asks the scheduler to run thread `tid` (0: the calling one) in turns of `slice` (0: its
// default), at the priority it has. A thread with a shorter turn than the one running takes
// the processor when it wakes, instead of waiting until that one's turn ends (some
// milliseconds when every processor is busy). Best effort: an older kernel ignores it.
void setSchedulerSlice(pid_t tid, std::chrono::microseconds slice) {
  struct {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
  } attr{};
  attr.size = sizeof attr;
  constexpr uint64_t kKeepPolicy = 0x08;
  attr.flags = kKeepPolicy;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return;
  attr.nice = nice;
  attr.runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
  [[maybe_unused]] long r = ::syscall(SYS_sched_setattr, tid, &attr, 0);
}

// The threads of the pool and the hang-up watcher, which moves what waits, run in turns of
// this length, those that left the pool in the default ones: a request arriving at a seat
// whose thread waits then gets a processor at once even when long requests keep all of them
// busy.
constexpr std::chrono::microseconds kPoolSlice{100};

pid_t threadId() {
  thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
  return id;
}

// What a thread's processor clock says, or nothing.
std::optional<std::chrono::nanoseconds> processorTime(clockid_t clock) {
  timespec ts;
  if (clock == clockid_t{-1} || ::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// At most this many threads that left the pool wait as spares for a seat at once (each for
// HttpServerOptions::spareThreadWait): handing a seat to one is a signal, while starting a
// thread took a millisecond on a busy machine (its stack's mapping waits for the process's
// memory lock, which the other threads' page faults hold).
constexpr size_t kMostSpares = 256;

// The pool's size when the server runs on `cpus` processors: one thread for each, and no
// more. Threads beyond the processors do not add speed, they take turns on them: the
// scheduler then slices a short request between threads and it waits for the turn of its
// own. A request that waits briefly (a disk write, the store's lock) frees its processor,
// and the stall watcher moves what arrives meanwhile to a seat whose thread waits for work;
// a request that waits for longer leaves the pool. At least two, so that a one-processor
// container still has a thread for a short request beside a request that waits.
size_t poolSizeFor(size_t cpus) {
  return std::max<size_t>(cpus, 2);
}

// The processors this process may run on (a taskset or a container's limit included).
size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Clock::time_point deadlineAfter(Clock::time_point from, milliseconds limit) {
  return limit.count() > 0 ? from + limit : kNever;
}

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) {
  return a < b ? a : b;
}

// An idle connection gives its read buffer up; each thread keeps one small buffer so given
// up for the next connection whose request it reads, so that a busy server does not free
// and allocate a buffer for every request. Larger ones are freed.
constexpr size_t kSpareBufferBytes = 16 << 10;
thread_local beast::flat_buffer tSpareBuffer;

void keepSpare(beast::flat_buffer& buf) {
  if (buf.capacity() == 0) return;
  if (buf.capacity() <= kSpareBufferBytes && tSpareBuffer.capacity() == 0) {
    tSpareBuffer = std::move(buf);
  } else {
    buf.shrink_to_fit();
  }
}

void takeSpare(beast::flat_buffer& buf) {
  if (tSpareBuffer.capacity() > 0) buf = std::move(tSpareBuffer);
}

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
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
  }
  void writeAll(std::span<const asio::const_buffer> data, error_code& ec) override {
    asio::write(s_, data, ec);
  }

 private:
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

// What each client address holds of the server: its connections and its requests in
// flight (from the header to the end of the answer). An IPv6 client is counted by its /64,
// the network one subscriber usually gets. Shared with the slots it hands out, which a
// connection taken over by a handler may keep beyond the server's end.
//
// It also keeps the bytes of answers that wait for their client to read them: those of a
// write that found the client's side full, from then to the write's end. A client that has
// its share of them waiting, or any of them while the server has its total waiting, gets no
// further request started until it reads (waitForRoom), so that answers nobody reads
// cannot fill the memory however many requests ask for them.
class ClientTable {
 public:
  struct Count {
    size_t connections = 0, requests = 0;
    size_t answerBytes = 0;
  };
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<ClientTable> table, std::string key, size_t Count::*what)
        : table_(std::move(table)), key_(std::move(key)), what_(what) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      reset();
      table_ = std::move(o.table_);
      key_ = std::move(o.key_);
      what_ = o.what_;
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (auto t = std::exchange(table_, nullptr)) t->leave(key_, what_);
    }

   private:
    std::shared_ptr<ClientTable> table_;
    std::string key_;
    size_t Count::*what_ = nullptr;
  };

  static std::string keyOf(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }

  // A slot for one more of `what` for `key`, or none when the key holds `most` (zero: no cap).
  static std::optional<Slot> enter(const std::shared_ptr<ClientTable>& table,
                                   const std::string& key, size_t Count::*what, size_t most) {
    {
      std::lock_guard lock(table->mu_);
      Count& n = table->counts_[key];
      if (most > 0 && n.*what >= most) return std::nullopt;
      ++(n.*what);
    }
    return Slot(table, key, what);
  }

  // The limits on answer bytes that wait for their clients; zero means none.
  void setAnswerLimits(size_t perClient, size_t total) {
    std::lock_guard lock(mu_);
    answerShare_ = perClient;
    answerTotal_ = total;
    // The heap is given back once the waiting bytes of a burst have gone out.
    highMark_ = std::max<size_t>(std::min(total > 0 ? total / 4 : kHighMark, kHighMark), 1);
  }

  // Counts `bytes` more (or, negative, fewer) waiting for `key`.
  void addAnswerBytes(const std::string& key, ptrdiff_t bytes) {
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      Count& n = counts_[key];
      n.answerBytes = static_cast<size_t>(static_cast<ptrdiff_t>(n.answerBytes) + bytes);
      answerBytes_ = static_cast<size_t>(static_cast<ptrdiff_t>(answerBytes_) + bytes);
      anyWaiting_.store(answerBytes_ > 0, std::memory_order_relaxed);
      if (answerBytes_ >= highMark_) aboveHighMark_ = true;
      if (bytes < 0) {
        if (aboveHighMark_ && answerBytes_ <= highMark_ / 4) {
          aboveHighMark_ = false;
          trim = true;
        }
        if (n.connections == 0 && n.requests == 0 && n.answerBytes == 0) counts_.erase(key);
      }
    }
    if (bytes < 0) room_.notify_all();
    if (trim) releaseFreedMemory();
  }

  size_t answerBytes() {
    std::lock_guard lock(mu_);
    return answerBytes_;
  }

  // Waits until `key` may have one more answer made: it has less than its share waiting,
  // and nothing at all while the server has its total waiting. False when `until` passed
  // or the server began to stop first.
  bool waitForRoom(const std::string& key, Clock::time_point until,
                   const std::atomic<bool>& stopping) {
    // The usual case, no answer waiting anywhere, takes no lock.
    if (!anyWaiting_.load(std::memory_order_relaxed)) return true;
    std::unique_lock lock(mu_);
    auto roomFor = [&] {
      auto it = counts_.find(key);
      size_t mine = it == counts_.end() ? 0 : it->second.answerBytes;
      if (answerShare_ > 0 && mine >= answerShare_) return false;
      return answerTotal_ == 0 || mine == 0 || answerBytes_ < answerTotal_;
    };
    while (!roomFor()) {
      if (stopping || Clock::now() >= until) return false;
      // In slices, so that a shutdown, which tells no table, is seen soon.
      room_.wait_until(lock, earlier(until, Clock::now() + milliseconds(50)));
    }
    return true;
  }

 private:
  static constexpr size_t kHighMark = 32u << 20;

  void leave(const std::string& key, size_t Count::*what) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    --(it->second.*what);
    if (it->second.connections == 0 && it->second.requests == 0 && it->second.answerBytes == 0) {
      counts_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable room_;
  std::unordered_map<std::string, Count> counts_;
  size_t answerShare_ = 0, answerTotal_ = 0, answerBytes_ = 0;
  std::atomic<bool> anyWaiting_{false};
  size_t highMark_ = kHighMark;
  bool aboveHighMark_ = false;
};

// The bytes of one write of an answer, counted as waiting for the client once the write
// finds the client's side full, until the write ends.
class WaitingAnswer {
 public:
  WaitingAnswer(ClientTable& table, const std::string& key, DeadlineSocket& socket, size_t bytes)
      : table_(table), key_(key), socket_(socket), bytes_(bytes) {
    socket_.onWait = this;
  }
  ~WaitingAnswer() {
    socket_.onWait = nullptr;
    if (counted_) table_.addAnswerBytes(key_, -static_cast<ptrdiff_t>(bytes_));
  }
  WaitingAnswer(const WaitingAnswer&) = delete;
  WaitingAnswer& operator=(const WaitingAnswer&) = delete;

  void waiting() {
    if (counted_) return;
    counted_ = true;
    table_.addAnswerBytes(key_, static_cast<ptrdiff_t>(bytes_));
  }

 private:
  ClientTable& table_;
  const std::string& key_;
  DeadlineSocket& socket_;
  size_t bytes_;
  bool counted_ = false;
};

void answerWaits(WaitingAnswer& answer) {
  answer.waiting();
}

// The rest of a buffered answer that the client did not take at once. It stays with the
// connection, which waits in its seat's set for room to write as it waits for a request, so
// that a client that does not read costs its socket and these bytes, not a thread. It keeps
// the request's place among its client's requests and counts as waiting answer bytes until
// it is out or the connection ends.
struct PendingAnswer {
  std::string data;
  size_t at = 0;
  ClientTable::Slot request;
  std::shared_ptr<ClientTable> table;
  std::string client;
  size_t counted = 0;
  Clock::time_point deadline = kNever;  // the request's write limit
  Clock::time_point progress{};         // when the client last took a byte
  milliseconds stall{0};
  PendingAnswer() = default;
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (counted > 0) table->addAnswerBytes(client, -static_cast<ptrdiff_t>(counted));
  }
  Clock::time_point until() const {
    return stall.count() > 0 ? earlier(deadline, progress + stall) : deadline;
  }
};

struct Connection;
// The connections of a seat that wait for a request, by number.
using ParkedMap = std::unordered_map<uint64_t, std::shared_ptr<Connection>>;

// One accepted connection, shared between its thread, the server's registry, the
// disconnect watcher and, after a takeover, the handler's Conn. `interrupt` may run on any
// thread: it only shuts the socket down, under the same lock that guards the final close,
// so it never hits a reused descriptor; whoever looks at `fd` from another thread does so
// under that lock with `closed` false, for the same reason.
struct Connection {
  // The server's reactor, which the socket uses to its end: a connection a handler took
  // over may outlive the server.
  std::shared_ptr<asio::io_context> ioc;
  std::unique_ptr<Transport> t;
  int fd = -1;
  std::string remote;
  // The client's key in the server's ClientTable, and the connection's place there.
  std::string client;
  ClientTable::Slot clientSlot;
  // Whether the peer is a trusted reverse proxy, whose requests count for their clients.
  bool viaProxy = false;
  std::mutex mu;
  bool closed = false;
  // The current request, guarded by mu. Its number counts the requests; the last one runs
  // while `running`. `pipelined`: the server already holds bytes of a next request.
  std::stop_source request{std::nostopstate};
  uint64_t requestNo = 0;
  bool running = false;
  bool pipelined = false;
  // Also guarded by mu: whether a thread serves the connection, since when (from the
  // request's header to the end of its answer) and whether that thread has left the pool
  // for it (HttpServer::State::release).
  bool serving = false;
  bool released = false;
  // Whether the thread left for a long request (the handler's word, its processor time, the
  // general limit, or computing while others waited behind it) rather than for one held up
  // briefly (a lock, a busy machine) while they waited: only the former waits as a spare
  // when no seat is free at the request's end.
  bool releasedLong = false;
  Clock::time_point servingSince{};
  // The serving thread's processor clock (threadClock), while it serves.
  clockid_t servingClock = -1;
  pid_t servingTid = 0;
  // Written by the disconnect watcher only, also guarded by mu: whether the socket is in
  // its set, the request it registered and the request it saw on its last round.
  bool inEpoll = false;
  uint64_t watchedNo = 0;
  uint64_t seenNo = 0;

  // Between requests and while a header arrives, the connection waits in the pool's set,
  // not on a thread; the one thread that took it from there alone touches these. `buf`
  // holds what was read and not yet parsed, `scanned` how much of it was searched for the
  // header's end, `requestStart` when the first byte of the waiting request arrived.
  beast::flat_buffer buf;
  size_t scanned = 0;
  // Once the waiting request's header is in `buf`: how much of `buf` the request takes with
  // the part of its body read ahead (see HttpServer::State::requestComplete); 0 before.
  size_t complete = 0;
  // The read time-out ended the wait for the body read ahead: the request goes to its
  // handler all the same, whose reads of the body then fail at once, so that a handler
  // that does not need the body still answers.
  bool bodyLate = false;
  bool first = true;
  bool handshaken = false;
  Clock::time_point acceptedAt = Clock::now();
  Clock::time_point requestStart{};
  // Waiting, guarded by the lock of the connection's seat: its number in the seat's set (each
  // used once, so a late report finds nothing), the seat, the stay's deadline and start.
  // `inPoolSet`: whether the socket is in the set `poolSet`; it stays there from one request
  // to the next and leaves it with a thread that leaves the pool (under mu then) or when it
  // closes: a descriptor a child process inherited would keep a closed socket in the set.
  uint64_t id = 0;
  size_t seat = 0;
  // An answer still being written from the seat's set, and the events the socket waits for
  // in that set (room to write while there is one).
  std::unique_ptr<PendingAnswer> pending;
  uint32_t pollEvents = 0;
  Clock::time_point parkDeadline = kNever;
  Clock::time_point parkedAt{};
  bool inPoolSet = false;
  int poolSet = -1;
  // The entry the connection had in its seat's waiting list, kept by the thread that took
  // it out, so that waiting again after each request allocates no new one.
  ParkedMap::node_type parkEntry;

  void leavePoolSet() {
    if (inPoolSet) ::epoll_ctl(poolSet, EPOLL_CTL_DEL, fd, nullptr);
    inPoolSet = false;
  }
  void interrupt() {
    std::lock_guard lock(mu);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  // A copy, so that the stop is requested outside the lock: a handler's stop callback may
  // well close its Conn, which takes the lock again.
  std::stop_source currentRequest() {
    std::lock_guard lock(mu);
    return request;
  }
  void close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    leavePoolSet();
    error_code ec;
    t->socket().lowest_layer().close(ec);
  }
};

// What a request's writer may ask of the pool that runs it.
class PoolControl {
 public:
  // Lets another thread take this one's place in the pool while `c`'s request lasts.
  virtual void release(Connection& c) = 0;

 protected:
  ~PoolControl() = default;
};

bool quietNetError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::timed_out ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == ssl::error::stream_truncated;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Appended where the header is written, which is every answer's.
void appendStatusLine(std::string& out, int status) {
  std::string text = statusText(status);
  if (text.empty()) text = fmt::format("status code {}", status);
  out += "HTTP/1.1 ";
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += ' ';
  out += text;
  out += "\r\n";
}

std::string statusLine(int status) {
  std::string out;
  appendStatusLine(out, status);
  return out;
}

// Every answer carries the date, which changes once a second: each thread formats it once
// a second.
const std::string& nowHttpDate() {
  thread_local std::chrono::system_clock::time_point second{};
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != second || text.empty()) {
    second = now;
    text = formatHttpDate(now);
  }
  return text;
}

std::optional<uint64_t> parseLength(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The parser keeps each header field in an allocation of its own; they come from an arena
// on the serving thread's stack (see serveReady) instead of the heap.
using BodyParser = http::request_parser<http::buffer_body, std::pmr::polymorphic_allocator<char>>;
constexpr size_t kFieldArenaBytes = 4096;

// Requests whose framing two readers could take differently are refused, so that no proxy
// in front reads a body where the server reads the next request: a transfer coding other
// than plain "chunked" (501, as nothing else is decoded), a length given twice, even when
// alike, and a second Host. An expectation other than "100-continue" cannot be met (417).
// Returns the status and the message, or nothing for a request that may be served.
template <class Message>
std::optional<std::pair<int, std::string_view>> checkFraming(const Message& msg) {
  auto count = [&](http::field f) {
    auto range = msg.equal_range(f);
    return std::distance(range.first, range.second);
  };
  auto hosts = count(http::field::host);
  if (hosts > 1) return std::pair{400, "Ungültige Anfrage: mehrere Host-Kopfzeilen"};
  if (msg.version() >= 11 && hosts == 0) return std::pair{400, "Ungültige Anfrage: Host fehlt"};
  if (auto te = count(http::field::transfer_encoding); te > 0) {
    std::string_view v;
    if (te == 1) v = msg[http::field::transfer_encoding];
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!equalAsciiFold(v, "chunked")) {
      return std::pair{501, "Nicht unterstützte Transfer-Encoding"};
    }
  }
  if (auto cl = count(http::field::content_length); cl > 0) {
    std::string_view v;
    if (cl == 1) v = msg[http::field::content_length];
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return std::pair{400, "Ungültige Anfrage: ungültige Content-Length"};
  }
  if (auto expect = msg.find(http::field::expect); expect != msg.end()) {
    if (!equalAsciiFold(expect->value(), "100-continue")) {
      return std::pair{417, "Erwartung nicht erfüllbar"};
    }
  }
  return std::nullopt;
}

// Before a request's answer goes out, this much of a body its handler left unread is read
// and dropped so that the connection can serve the next request; a longer rest closes it.
constexpr size_t kDiscardBeforeAnswer = 256 << 10;

// The body of the request being served, read only as far as its handler asks: nothing of
// it is buffered before the handler (having chosen its limit) reads it.
class RequestBody {
 public:
  // `maxHeaderBytes` also bounds one chunk line (size and extensions) and the trailer: what
  // the server holds of a body besides its data never grows past it.
  RequestBody(BodyParser& parser, ParserStream& stream, beast::flat_buffer& buf, Transport& t,
              bool expectContinue, size_t maxHeaderBytes)
      : p_(parser), stream_(stream), buf_(buf), t_(t), continue_(expectContinue) {
    size_t room = maxHeaderBytes > 0 ? maxHeaderBytes : size_t{1} << 20;
    buf_.max_size(buf_.size() + kReadRoom + room);
    onChunk_ = [this](std::uint64_t, beast::string_view ext, error_code& ec) {
      extensionBytes_ += ext.size();
      if (extensionBytes_ > extensionLimit_) ec = http::error::bad_chunk_extension;
    };
    p_.on_chunk_header(onChunk_);
  }
  ~RequestBody() { buf_.max_size(std::numeric_limits<size_t>::max()); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Chunk extensions, which nobody reads, count against the body limit all the same.
  void setExtensionLimit(size_t limit) { extensionLimit_ = limit; }

  bool done() const { return p_.is_done(); }
  // The status that answers a body the server refused to read on (400 for broken or
  // oversized chunk framing, 431 for an oversized trailer); 0 when none.
  int refusal() const { return refusal_; }
  // Reading failed (time-out, reset): the connection is good for nothing more.
  bool failed() const { return failed_; }
  // The client waits for "100 Continue" before it sends the body, and has not got it.
  bool continuePending() const { return continue_ && !p_.is_done(); }
  // What arrived of the body so far, read by the handler or dropped.
  uint64_t bytesRead() const { return bytesRead_; }

  // The handler's read: up to `size` bytes, 0 at the end; throws Error.
  size_t read(char* data, size_t size) {
    if (failed_) throw Error("Der Inhalt der Anfrage ist nicht vollständig angekommen");
    if (dropped_) throw Error("Der Inhalt der Anfrage ist nach Beginn der Antwort verworfen");
    return readSome(data, size);
  }

  // Reads and drops up to `most` bytes; true when the body has ended. Later reads fail, so
  // that no handler takes what is left for the whole body. A body that stops short (the
  // read time-out, the client's end of sending) does not cost the client its answer: only
  // the connection's reuse. Broken framing stays a failure, answered by its refusal.
  bool discard(size_t most) {
    if (dropped_ || failed_) return p_.is_done();
    dropped_ = true;
    char scratch[16384];
    try {
      for (size_t seen = 0; !p_.is_done() && seen < most;) {
        seen += readSome(scratch, std::min(sizeof scratch, most - seen));
      }
    } catch (const Error&) {
      if (refusal_ == 0) failed_ = false;
      return false;
    }
    return p_.is_done();
  }

 private:
  size_t readSome(char* data, size_t size) {
    if (p_.is_done() || size == 0) return 0;
    error_code ec;
    if (continue_) {
      continue_ = false;
      t_.writeAll("HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) fail(ec);
    }
    for (;;) {
      auto& b = p_.get().body();
      b.data = data;
      b.size = size;
      b.more = true;
      try {
        http::read(stream_, buf_, p_, ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // a trailer field beyond what a field may hold
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec) fail(ec);
      size_t n = size - b.size;
      bytesRead_ += n;
      if (n > 0 || p_.is_done()) return n;
    }
  }

  [[noreturn]] void fail(const error_code& ec) {
    failed_ = true;
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      refusal_ = inTrailer() ? 431 : 400;
    } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
               ec == http::error::bad_field || ec == http::error::bad_value ||
               ec == http::error::bad_line_ending) {
      refusal_ = 400;
    }
    if (ec == asio::error::timed_out) {
      throw Error("Zeitüberschreitung beim Lesen der Anfrage",
                  std::make_error_code(std::errc::timed_out));
    }
    throw Error(fmt::format("Lesen der Anfrage fehlgeschlagen: {}", ec.message()));
  }

  // Whether the unparsed rest starts after the last chunk's line, in the trailer.
  bool inTrailer() const {
    std::string_view rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
    size_t zeros = rest.find_first_not_of('0');
    if (zeros == 0 || zeros == std::string_view::npos) return false;
    size_t eol = rest.find("\r\n");
    return eol != std::string_view::npos && (rest[zeros] == ';' || rest[zeros] == '\r');
  }

  // One read of the transport beyond what the parser already holds.
  static constexpr size_t kReadRoom = 64 << 10;

  BodyParser& p_;
  ParserStream& stream_;
  beast::flat_buffer& buf_;
  Transport& t_;
  bool continue_;
  uint64_t bytesRead_ = 0;
  bool failed_ = false;
  bool dropped_ = false;
  int refusal_ = 0;
  size_t extensionBytes_ = 0;
  size_t extensionLimit_ = SIZE_MAX;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
};

}  // namespace

struct HttpServer::State final : PoolControl {
  Handler handler;
  HttpServerOptions opt;
  std::optional<ssl::context> tlsContext;
  // Shared with every connection (see Connection::ioc).
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  uint16_t port = 0;
  int wakeFd = -1;  // readable once shutdown began; stays open while any thread may poll it

  std::atomic<bool> stopping{false};
  std::shared_ptr<ClientTable> clients = std::make_shared<ClientTable>();
  std::mutex mu;
  std::condition_variable cv;
  // Every connection the server still owns: waiting in the pool's set, queued for it or
  // served by a thread (a taken-over one while its handler runs).
  std::set<std::shared_ptr<Connection>> conns;
  std::thread lastEnded;  // the thread that ended last; joins the one before it
  std::thread acceptThread;
  std::thread watchThread;

  // The pool (see poolLoop) has poolLimit seats, each with a set of its own that holds the
  // connections given to it on their arrival, and at most one thread at a time in each
  // seat, which reads and serves the requests of its connections on its own thread. A
  // thread whose request runs long leaves the pool and its seat while that request lasts
  // (release), and a new thread takes the seat over, so `outOfPool` such threads run beside
  // the pool; with a cap (opt.maxConnections) both together stay under it. `poolThreads`
  // counts the seats taken and those about to be: a seat is given up before the count
  // drops and taken after it rose, so a thread that counted itself in finds a free seat.
  // Every thread the server started is in `workers` (under mu) until it ends; `starting`
  // counts those being started outside the lock, which shutdown waits for as well.
  std::unordered_map<uint64_t, std::thread> workers;
  uint64_t nextWorker = 0;
  size_t starting = 0;
  // Threads that wait for a seat (awaitSeat), the one that began waiting last at the back;
  // under spareMu, as is each one's seat and `sparesClosed`, set once shutdown began.
  struct Spare {
    std::condition_variable cv;
    std::optional<size_t> seat;
  };
  std::mutex spareMu;
  std::vector<Spare*> spares;
  bool sparesClosed = false;
  size_t poolLimit = 0;
  std::atomic<size_t> poolThreads{0};
  std::atomic<size_t> outOfPool{0};

  // A seat's set holds wakeFd, readyFd and the sockets of its connections (level-triggered,
  // so that what a thread leaving the seat did not get to is reported to the next one);
  // `parked` holds those that wait for a request, by number, so whoever takes one out owns
  // it. `ready` holds connections with a whole request already read that a thread leaving
  // the pool handed back; readyFd is readable while it is not empty. A server without a pool
  // (serveExchange) has no seats and waits on the serving thread instead.
  // `turns` counts the seat's thread's steps into and out of its wait (odd while it waits;
  // written by that thread alone), so that the watcher sees which seats made no progress.
  struct alignas(64) Seat {
    int epfd = -1;
    int readyFd = -1;
    std::atomic<bool> taken{false};
    std::atomic<uint64_t> turns{0};
    std::mutex mu;
    ParkedMap parked;
    std::deque<std::shared_ptr<Connection>> ready;
    // The connection whose request the seat's thread runs, while it runs.
    std::shared_ptr<Connection> serving;
    // Under mu, once `ready` was emptied: readyFd stops reporting it.
    void readyEmptied() {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(readyFd, &count, sizeof count);
    }
  };
  std::unique_ptr<Seat[]> seats;
  size_t seatCount = 0;
  std::atomic<size_t> nextSeat{0};
  std::atomic<uint64_t> nextConnId{kFirstWatchId};
  bool pooled() const { return seatCount > 0; }
  // A pool thread's seat, and whether it changed during the request just served (the thread
  // left the pool and came back).
  struct PoolSeat {
    size_t index = 0;
    bool moved = false;
  };
  // Set once shutdown has closed the waiting connections; read under a seat's lock.
  std::atomic<bool> reactorDone{false};
  std::mutex shutdownMu;
  bool started = false;

  // The disconnect watcher (see watchLoop). Its set holds wakeFd, watchWakeFd and the
  // sockets of running handlers; `watcherAsleep` tells a beginning request to wake it.
  // `watching` (registrations by number, each number used once, so a report that arrives
  // after its request ended finds nothing) belongs to the watcher's thread alone.
  struct Watched {
    std::shared_ptr<Connection> c;
    uint64_t requestNo;
  };
  int epollFd = -1;
  int watchWakeFd = -1;
  std::atomic<bool> watcherAsleep{false};
  std::unordered_map<uint64_t, Watched> watching;
  uint64_t nextWatchId = kFirstWatchId;
  // What the watcher saw of each seat on its last look for stalls (moveStalled): the turns
  // of its thread, the waiting connections that were ready, by number and the time of their
  // stay (so that a later stay of the same connection does not count as the same), and the
  // head of the seat's queue. Its own.
  // Also the request its thread ran, by its connection and start, and that thread's processor
  // time when the watcher first saw it run.
  struct StallSeen {
    uint64_t turns = 0;
    std::vector<std::pair<uint64_t, Clock::time_point>> parked;
    const Connection* readyHead = nullptr;
    const Connection* running = nullptr;
    Clock::time_point runningSince{};
    std::chrono::nanoseconds processorAtSight{};
  };
  std::vector<StallSeen> stallSeen;
  size_t nextHelper = 0;

  ~State() {
    for (int fd : {wakeFd, watchWakeFd, epollFd}) {
      if (fd >= 0) ::close(fd);
    }
    for (size_t i = 0; i < seatCount; ++i) {
      for (int fd : {seats[i].epfd, seats[i].readyFd}) {
        if (fd >= 0) ::close(fd);
      }
    }
  }

  void loadTls();
  void bind();
  void acceptLoop();
  void watchLoop();
  bool watchRound();
  void checkPeer(uint64_t id, uint32_t events);
  void wakeWatcher();
  void stopRequests();
  bool moveStalled();
  void moveTo(const std::shared_ptr<Connection>& c, size_t seat, bool requestRead);
  enum class Pump { wait, ready, closed };
  bool headerComplete(Connection& c);
  bool requestComplete(Connection& c);
  Pump pump(Connection& c);
  Clock::time_point waitDeadline(const Connection& c) const;
  bool waitInPlace(Connection& c);
  void park(const std::shared_ptr<Connection>& c);
  bool parkIn(const std::shared_ptr<Connection>& c, Clock::time_point deadline,
              Clock::time_point since);
  void requeue(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Connection> takeReady(Seat& seat);
  void worker(uint64_t id, size_t seat);
  bool poolLoop(size_t seat);
  std::optional<size_t> awaitSeat();
  bool handToSpare(size_t seat);
  void closeSpares();
  bool spawn(size_t seat);
  bool reserve();
  size_t takeSeat(size_t preferred);
  bool fillSeat(size_t seat);
  void refill(size_t seat);
  size_t seatFor();
  bool rejoin(Connection& c, PoolSeat* seat);
  bool releaseLocked(Connection& c, bool longRequest = true);
  void release(Connection& c) override;
  void endParked();
  void sweep(Clock::time_point now);
  bool reclaimIdle();
  void endConnection(const std::shared_ptr<Connection>& c, bool notify);
  bool serveReady(const std::shared_ptr<Connection>& c, PoolSeat* seat = nullptr);
  void sendProtocolError(Connection& c, int status, std::string_view message);
  bool isTrustedProxy(const asio::ip::address& a) const;
  std::string clientOf(const Connection& c, const Headers& headers) const;
  // How long a request waits for its client to read answers it left waiting: as long as
  // one of those writes may stall, after which it ends and makes room.
  milliseconds roomPatience() const {
    if (opt.writeStallTimeout.count() > 0) return opt.writeStallTimeout;
    return opt.writeTimeout.count() > 0 ? opt.writeTimeout : std::chrono::minutes(2);
  }
  void linger(Connection& c, Clock::time_point until, int interrupt);
};

namespace {

// The writer for one request on a server connection.
class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(std::shared_ptr<Connection> c, PoolControl& pool, ClientTable& clients,
                 const std::string& client, beast::flat_buffer& pending, RequestBody& request,
                 const std::atomic<bool>& stopping, bool head, bool keepAlive, unsigned version)
      : c_(std::move(c)),
        pool_(pool),
        clients_(clients),
        client_(client),
        pending_(pending),
        request_(request),
        stopping_(stopping),
        head_(head),
        keepAlive_(keepAlive),
        version_(version) {}

  bool keepAlive() const { return keepAlive_; }

  // Called when the handler takes the connection over.
  std::function<void()> onTakeOver;

  // Lets a whole buffered answer that the client does not take at once stay with the
  // connection (takeKept) instead of being written on this thread.
  void allowKeeping() { mayKeep_ = true; }
  std::unique_ptr<PendingAnswer> takeKept() { return std::move(kept_); }

  void leavePool() override { pool_.release(*c_); }

  void setWriteLimit(milliseconds limit) override {
    c_->t->socket().writeDeadline = deadlineAfter(Clock::now(), limit);
  }

  bool started() const { return started_; }
  // What went out on the connection for this answer so far, header included.
  uint64_t bytesWritten() const { return written_; }

  // Completes the answer after the handler returned. False when nothing more could be
  // sent, also when the body was refused before the answer began: its refusal is the
  // answer then, which the caller sends.
  bool finish() {
    if (hijacked_) return false;
    if (!started_ && !request_.done() && !request_.continuePending()) {
      request_.discard(kDiscardBeforeAnswer);
    }
    if (request_.failed()) return false;
    if (status_ == 0) writeHeader(200);
    if (failed_) return false;
    bool allowed = bodyAllowedForStatus(status_) && !head_;
    if (!started_) {
      Headers h = takeHeadersToSend(true, head_);
      if (allowed) {
        auto declared = parseLength(h.get("Content-Length"));
        // A declared length wins: extra bytes are dropped, missing ones end the connection
        // so that the client sees the answer is short.
        if (declared && *declared < body_.size()) body_.resize(*declared);
        if (declared && *declared > body_.size()) keepAlive_ = false;
      }
      // The body goes out beside the header, not copied behind it.
      std::string head = headerBlock(h, false);
      if (mayKeep_ && keepAlive_ && request_.done()) return writeOrKeep(std::move(head), allowed);
      const bool ok = writeOut(head, allowed ? std::string_view(body_) : std::string_view());
      body_.clear();
      return ok;
    }
    std::string out;
    appendBody(out);
    if (chunked_) out += "0\r\n\r\n";
    if (declared_ && sent_ < *declared_) keepAlive_ = false;
    body_.clear();
    return writeOut(out);
  }

  // After a handler failed: a 500 when nothing was sent yet. The connection closes either way.
  void failed() {
    keepAlive_ = false;
    if (started_ || hijacked_ || failed_) return;
    discardAnswer();
    httpError(*this, "Interner Serverfehler", 500);
  }

 protected:
  bool sendBuffered() override {
    if (request_.failed()) failed_ = true;
    if (failed_) return false;
    std::string out;
    if (!started_) {
      // A streamed answer lasts as long as its source or its reader takes.
      leavePool();
      Headers h = headersToSend(false, head_);
      if (bodyAllowedForStatus(status_) && !head_) {
        declared_ = parseLength(h.get("Content-Length"));
        if (!declared_) {
          if (version_ >= 11) {
            chunked_ = true;
            h.set("Transfer-Encoding", "chunked");
          } else {
            keepAlive_ = false;  // an HTTP/1.0 client reads to the end of the connection
          }
        }
      }
      out = headerBlock(h, true);
    }
    appendBody(out);
    body_.clear();
    return writeOut(out);
  }

  // A chunk of a streaming answer goes out as its size line, the buffer, `more` and its
  // line end in one gathered write; anything else takes the joined path.
  bool sendBufferedWith(std::initializer_list<std::string_view> more) override {
    if (!started_ || !chunked_) return ResponseWriter::sendBufferedWith(more);
    if (request_.failed()) failed_ = true;
    if (failed_) return false;
    size_t size = body_.size();
    for (std::string_view p : more) size += p.size();
    if (size == 0) return true;
    const std::string line = fmt::format("{:x}\r\n", size);
    std::vector<asio::const_buffer> out;
    out.reserve(more.size() + 3);
    out.emplace_back(line.data(), line.size());
    out.emplace_back(body_.data(), body_.size());
    for (std::string_view p : more) out.emplace_back(p.data(), p.size());
    out.emplace_back("\r\n", 2);
    written_ += line.size() + size + 2;
    error_code ec;
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), line.size() + size + 2);
      c_->t->writeAll(out, ec);
    }
    body_.clear();
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  std::unique_ptr<Conn> takeConnection() override;

 private:
  void appendBody(std::string& out) {
    if (head_ || !bodyAllowedForStatus(status_) || body_.empty()) return;
    if (chunked_) {
      out += fmt::format("{:x}\r\n", body_.size());
      out += body_;
      out += "\r\n";
      return;
    }
    std::string_view data = body_;
    if (declared_)
      data =
          data.substr(0, static_cast<size_t>(std::min<uint64_t>(*declared_ - sent_, data.size())));
    sent_ += data.size();
    out += data;
  }

  // `withBody`: room for the body behind it.
  std::string headerBlock(Headers& h, bool withBody) {
    started_ = true;
    // The next request starts where this body ends. A client still waiting for "100
    // Continue" may yet send its body or not, so its connection cannot be reused either.
    if (!request_.done() &&
        (request_.continuePending() || !request_.discard(kDiscardBeforeAnswer))) {
      keepAlive_ = false;
    }
    // A shutdown that began while the handler ran ends the connection after this answer.
    if (stopping_ || equalAsciiFold(h.get("Connection"), "close")) keepAlive_ = false;
    if (chunked_) h.del("Content-Length");
    if (!chunked_) h.del("Transfer-Encoding");
    size_t size = 64;
    for (const auto& [name, value] : h.fields()) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size + (withBody && allowedBody() ? body_.size() : 0));
    appendStatusLine(out, status_);
    for (const auto& [name, value] : h.fields()) {
      if (!validHeaderName(name) || equalAsciiFold(name, "Connection")) continue;
      out += name;
      out += ": ";
      size_t from = out.size();
      out += value;
      // A line break in a value would start a field of the value's choosing. Values rarely
      // hold one, so they are searched for it before they are walked.
      if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos) {
        for (size_t i = from; i < out.size(); ++i) {
          if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
        }
      }
      out += "\r\n";
    }
    if (!h.has("Date")) {
      out += "Date: ";
      out += nowHttpDate();
      out += "\r\n";
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool writeOut(std::string_view out) {
    if (out.empty()) return true;
    written_ += out.size();
    error_code ec;
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), out.size());
      c_->t->writeAll(out, ec);
    }
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  // `head` and then `body` in one write. Over TLS joined first, as one record.
  bool writeOut(std::string_view head, std::string_view body) {
    if (body.empty()) return writeOut(head);
    if (c_->t->isTls()) {
      std::string out;
      out.reserve(head.size() + body.size());
      out += head;
      out += body;
      return writeOut(out);
    }
    written_ += head.size() + body.size();
    error_code ec;
    const std::array parts{asio::const_buffer(head.data(), head.size()),
                           asio::const_buffer(body.data(), body.size())};
    {
      WaitingAnswer waiting(clients_, client_, c_->t->socket(), head.size() + body.size());
      c_->t->writeAll(parts, ec);
    }
    if (ec) {
      failed_ = true;
      keepAlive_ = false;
    }
    return !ec;
  }

  bool allowedBody() const { return bodyAllowedForStatus(status_) && !head_; }

  // `head` and the body as far as the socket takes them now; the rest is kept.
  bool writeOrKeep(std::string head, bool withBody) {
    std::string_view body = withBody ? std::string_view(body_) : std::string_view();
    const size_t total = head.size() + body.size();
    written_ += total;
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(c_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
      keepAlive_ = false;
      body_.clear();
      return false;
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < total) {
      auto rest = std::make_unique<PendingAnswer>();
      if (sent >= head.size()) {
        rest->at = sent - head.size();
        rest->data = withBody ? std::move(body_) : std::string();
      } else {
        rest->data = head.substr(sent);
        rest->data += body;
      }
      kept_ = std::move(rest);
    }
    body_.clear();
    return true;
  }

  std::shared_ptr<Connection> c_;
  PoolControl& pool_;
  ClientTable& clients_;
  const std::string& client_;
  beast::flat_buffer& pending_;
  RequestBody& request_;
  const std::atomic<bool>& stopping_;
  bool head_;
  bool keepAlive_;
  unsigned version_;
  bool started_ = false;
  bool chunked_ = false;
  bool mayKeep_ = false;
  std::unique_ptr<PendingAnswer> kept_;
  std::optional<uint64_t> declared_;
  uint64_t sent_ = 0;
  uint64_t written_ = 0;
};

// A connection handed over to a handler. Its owner may read on one thread while others
// write, as a WebSocket link does. Over plain TCP the socket allows that; one TLS stream does
// not, so there the stream is used only under `tlsMu_` and never waits on the network:
// a read that finds nothing waits for the socket outside the lock, and the records a call
// makes are queued under it and sent under `sendMu_`, which keeps them in order.
class HijackedConn : public Conn {
 public:
  HijackedConn(std::shared_ptr<Connection> c, std::string pending)
      : c_(std::move(c)), pending_(std::move(pending)), tls_(c_->t->isTls()) {
    DeadlineSocket& s = c_->t->socket();
    s.readDeadline = s.writeDeadline = kNever;
    s.writeStall = milliseconds(0);
    s.onWait = nullptr;
    s.interruptFd = -1;
    s.noWait = false;
    s.beforeWait = nullptr;
  }
  ~HijackedConn() override { c_->close(); }

  size_t read(char* buf, size_t size) override {
    if (closed_ || size == 0) return 0;
    if (pos_ < pending_.size()) {
      size_t n = std::min(size, pending_.size() - pos_);
      pending_.copy(buf, n, pos_);
      pos_ += n;
      return n;
    }
    DeadlineSocket& s = c_->t->socket();
    const Clock::time_point deadline = deadlineAfter(Clock::now(), readTimeout_);
    error_code ec;
    size_t n = 0;
    if (!tls_) {
      s.readDeadline = deadline;
      n = c_->t->readSome(buf, size, ec);
    } else {
      for (;;) {
        bool answered;
        {
          std::lock_guard lock(tlsMu_);
          s.noWait = true;
          s.capture = &queued_;
          n = c_->t->readSome(buf, size, ec);
          s.noWait = false;
          s.capture = nullptr;
          answered = !queued_.empty();
        }
        // Reading can make records of its own (alerts, key updates).
        if (answered) sendQueued();
        if (ec != asio::error::would_block) break;
        if (!s.waitReady(POLLIN, deadline, ec)) break;
      }
    }
    if (ec == asio::error::eof || (ec && closed_)) return 0;
    if (ec) throw failure("Lesen", ec);
    return n;
  }

  void write(std::string_view data) override {
    if (closed_) throw Error("Die Verbindung ist geschlossen");
    const Clock::time_point deadline = deadlineAfter(Clock::now(), writeTimeout_);
    error_code ec;
    if (!tls_) {
      c_->t->socket().writeDeadline = deadline;
      c_->t->writeAll(data, ec);
    } else {
      std::lock_guard sendLock(sendMu_);
      {
        std::lock_guard lock(tlsMu_);
        DeadlineSocket& s = c_->t->socket();
        s.capture = &queued_;
        c_->t->writeAll(data, ec);
        s.capture = nullptr;
      }
      if (!ec) sendQueuedLocked(deadline, ec);
    }
    if (ec) throw failure("Schreiben", ec);
  }

  void close() override {
    closed_ = true;
    c_->interrupt();
  }

  void setReadTimeout(milliseconds t) override { readTimeout_ = t; }
  void setWriteTimeout(milliseconds t) override { writeTimeout_ = t; }
  const std::string& remoteAddr() const override { return c_->remote; }
  bool tls() const override { return tls_; }

 private:
  static Error failure(std::string_view what, const error_code& ec) {
    if (ec == asio::error::timed_out) {
      return Error(fmt::format("Zeitüberschreitung beim {}", what),
                   std::make_error_code(std::errc::timed_out));
    }
    return Error(fmt::format("Verbindungsfehler beim {}: {}", what, ec.message()));
  }

  void sendQueued() {
    std::lock_guard sendLock(sendMu_);
    error_code ec;
    sendQueuedLocked(deadlineAfter(Clock::now(), writeTimeout_), ec);
    if (ec) throw failure("Schreiben", ec);
  }

  // Under sendMu_: what every call so far queued, in the order they queued it.
  void sendQueuedLocked(Clock::time_point deadline, error_code& ec) {
    std::string out;
    {
      std::lock_guard lock(tlsMu_);
      out.swap(queued_);
    }
    c_->t->socket().sendAll(out, deadline, ec);
  }

  std::shared_ptr<Connection> c_;
  std::string pending_;
  size_t pos_ = 0;
  const bool tls_;
  std::atomic<milliseconds> readTimeout_{milliseconds(0)};
  std::atomic<milliseconds> writeTimeout_{milliseconds(0)};
  std::atomic<bool> closed_{false};
  std::mutex sendMu_;   // taken before tlsMu_: one sender at a time, records in order
  std::mutex tlsMu_;    // the TLS stream, `queued_` and the socket's members it uses
  std::string queued_;  // records made and not yet sent
};

std::unique_ptr<Conn> ServerResponse::takeConnection() {
  // Whoever takes a connection over keeps it for as long as it likes.
  leavePool();
  if (onTakeOver) onTakeOver();
  // Bytes the client sent after the request (the first WebSocket frame, say) belong to
  // the new owner.
  std::string rest(static_cast<const char*>(pending_.data().data()), pending_.size());
  pending_.consume(pending_.size());
  keepAlive_ = false;
  return std::make_unique<HijackedConn>(c_, std::move(rest));
}

// The server whose connection thread this is, so that a handler calling its own server's
// shutdown fails instead of waiting for itself.
thread_local const void* tServing = nullptr;

// Whether the request the thread served last had left the pool as a long one.
thread_local bool tSpareAfter = false;

// How long shutdown waits for cut-off handlers before it says in the log what it waits for.
constexpr std::chrono::seconds kCutOffPatience{5};

}  // namespace

void HttpServer::State::loadTls() {
  if (!opt.tls) return;
  const TlsConfig& cfg = *opt.tls;
  bool fromFiles = !cfg.certFile.empty() || !cfg.keyFile.empty();
  if (fromFiles ? (cfg.certFile.empty() || cfg.keyFile.empty())
                : (cfg.certPem.empty() || cfg.keyPem.empty())) {
    throw Error("TLS: Zertifikat und Schlüssel müssen beide angegeben sein");
  }
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  error_code ec;
  std::string what;
  if (fromFiles) {
    ctx.use_certificate_chain_file(cfg.certFile, ec);
    if (ec) what = fmt::format("Zertifikat {}", cfg.certFile);
    if (!ec) {
      ctx.use_private_key_file(cfg.keyFile, ssl::context::pem, ec);
      if (ec) what = fmt::format("Schlüssel {}", cfg.keyFile);
    }
  } else {
    ctx.use_certificate_chain(asio::buffer(cfg.certPem), ec);
    if (ec) what = "Zertifikat";
    if (!ec) {
      ctx.use_private_key(asio::buffer(cfg.keyPem), ssl::context::pem, ec);
      if (ec) what = "Schlüssel";
    }
  }
  if (ec) throw Error(fmt::format("TLS: {} kann nicht geladen werden: {}", what, ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    throw Error("TLS: der Schlüssel passt nicht zum Zertifikat");
  }
  tlsContext.emplace(std::move(ctx));
}

void HttpServer::State::bind() {
  auto [host, portText] = splitHostPort(opt.listen);
  auto portValue = parseLength(portText);
  if (!portValue || *portValue > 65535) {
    throw Error(fmt::format("ungültige Adresse {:?}: ungültiger Port", opt.listen));
  }
  auto portNum = static_cast<uint16_t>(*portValue);
  auto fail = [&](const error_code& ec) {
    return Error(fmt::format("kann nicht auf {} lauschen: {}", opt.listen, ec.message()));
  };
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    candidates = {tcp::endpoint(tcp::v6(), portNum), tcp::endpoint(tcp::v4(), portNum)};
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, portNum)};
    } else {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
      if (ec) throw fail(ec);
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
    }
  }
  error_code ec;
  for (const auto& ep : candidates) {
    tcp::acceptor a(*ioc);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
    if (ec) {
      // An address in use is an answer; only a missing protocol tries the next candidate.
      if (ec != asio::error::address_family_not_supported) break;
      continue;
    }
    tcp::endpoint local = a.local_endpoint(ec);
    if (ec) break;
    address = formatEndpoint(local);
    port = local.port();
    acceptor.emplace(std::move(a));
    return;
  }
  if (!ec) ec = error_code(EADDRNOTAVAIL, boost::system::system_category());
  throw fail(ec);
}

void HttpServer::State::acceptLoop() {
  int afd = acceptor->native_handle();
  auto nextSweep = Clock::now() + kSweepTick;
  for (;;) {
    if (stopping) break;
    pollfd fds[2] = {{afd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(kSweepTick.count()));
    if (n < 0 && errno != EINTR) {
      logf("http: Warten auf Verbindungen fehlgeschlagen: {}", std::strerror(errno));
      break;
    }
    if (stopping) break;
    // The acceptor keeps the clock of the waiting connections, so that the pool's threads
    // only ever wait for work.
    if (auto now = Clock::now(); now >= nextSweep) {
      sweep(now);
      nextSweep = now + kSweepTick;
    }
    if (n <= 0 || fds[0].revents == 0) continue;
    tcp::socket sock(*ioc);
    tcp::endpoint peer;
    error_code ec;
    acceptor->accept(sock, peer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && reclaimIdle()) continue;
    if (ec) {
      // Out of descriptors or memory: wait a little instead of spinning.
      logf("http: Annehmen einer Verbindung fehlgeschlagen: {}", ec.message());
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    std::string client = ClientTable::keyOf(peer.address());
    const bool proxy = isTrustedProxy(peer.address());
    auto slot = ClientTable::enter(clients, client, &ClientTable::Count::connections,
                                   proxy ? 0 : opt.maxConnectionsPerClient);
    if (!slot) {
      // Its share is taken: closed at once, before it costs more than the accept.
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    auto c = std::make_shared<Connection>();
    c->ioc = ioc;
    c->fd = sock.native_handle();
    c->remote = formatEndpoint(peer);
    c->client = std::move(client);
    c->clientSlot = std::move(*slot);
    c->viaProxy = proxy;
    try {
      if (tlsContext) {
        c->t = std::make_unique<TlsTransport>(std::move(sock), *tlsContext);
      } else {
        c->t = std::make_unique<PlainTransport>(std::move(sock));
      }
      {
        std::lock_guard lock(mu);
        conns.insert(c);
      }
      // The first request (and a TLS handshake) is awaited in the set of a seat of the pool.
      c->id = nextConnId++;
      c->seat = seatFor();
      park(c);
    } catch (const std::exception& e) {
      logf("http: Verbindung von {} kann nicht bedient werden: {}", c->remote, e.what());
      std::lock_guard lock(mu);
      conns.erase(c);
    }
  }
  error_code ec;
  acceptor->close(ec);
}

// One thread for the whole server watches the sockets of running handlers for the client's
// hang-up and requests the stop of that request. It only ever asks for hang-up, never for
// readable data, so pipelined requests stay where they are and wake nobody. An epoll set
// rather than poll: it holds no reference on a socket, so a handler that closes its taken-
// over connection really closes it, and a closed socket leaves the set by itself. Requests
// themselves only mark their connection as running; the watcher registers them on its
// rounds, so the hot path has no system call and no lock shared with other connections.
void HttpServer::State::watchLoop() {
  setSchedulerSlice(0, kPoolSlice);
  epoll_event events[64];
  bool asleep = false;
  bool stalled = false;
  auto nextRound = Clock::now();
  auto nextLook = nextRound;
  for (;;) {
    int timeout = -1;
    if (!asleep) {
      auto next = pooled() ? earlier(nextRound, nextLook) : nextRound;
      auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    int n = ::epoll_wait(epollFd, events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("http: Überwachen der Verbindungen fehlgeschlagen: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      // Once shutdown began every request has been asked to stop; nothing is left to watch.
      if (id == kShutdownWatchId) return;
      if (id == kWakeWatchId) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(watchWakeFd, &count, sizeof count);
        if (asleep) {
          asleep = false;
          nextRound = nextLook = Clock::now();
        }
        continue;
      }
      checkPeer(id, events[i].events);
    }
    if (asleep) continue;
    auto now = Clock::now();
    if (pooled() && now >= nextLook) {
      stalled = moveStalled();
      nextLook = now + kStallTick;
    }
    if (now >= nextRound) {
      // A request still waiting for a thread keeps the watcher looking.
      bool quiet = watchRound();
      if (quiet && stalled) watcherAsleep = false;
      asleep = quiet && !stalled;
      nextRound = Clock::now() + kWatchTick;
    }
  }
}

// A connection belongs to one seat, so a thread held up in a handler, or descheduled by a
// busy machine, would keep the requests of the seat's other connections waiting. A seat whose
// thread neither went to its wait nor came back from it since the last look is looked into:
// its connections that were ready then already and still wait move to seats whose threads
// wait with nothing to do. Seats whose threads keep up cost a look at a counter. Returns true
// when a seat without progress has a request waiting.
bool HttpServer::State::moveStalled() {
  struct Look {
    std::shared_ptr<Connection> c;
    size_t seat;
    bool requestRead;
  };
  std::vector<Look> stalled;
  std::vector<size_t> helpers, maybeHelpers, blocked, busy;
  bool pending = false;
  epoll_event events[kPoolBatch];
  for (size_t i = 0; i < seatCount; ++i) {
    Seat& seat = seats[i];
    StallSeen& seen = stallSeen[i];
    uint64_t turns = seat.turns.load(std::memory_order_relaxed);
    bool progress = turns != seen.turns;
    seen.turns = turns;
    bool taken = seat.taken;
    if (progress || (!taken && [&] {
          std::lock_guard lock(seat.mu);
          return seat.parked.empty() && seat.ready.empty();
        }())) {
      seen.parked.clear();
      seen.readyHead = nullptr;
      if (progress) seen.running = nullptr;
      if (taken && turns % 2 == 1) maybeHelpers.push_back(i);
      continue;
    }
    int n = ::epoll_wait(seat.epfd, events, kPoolBatch, 0);
    std::vector<std::pair<uint64_t, Clock::time_point>> ready;
    const Connection* head = nullptr;
    bool any = false;
    {
      std::lock_guard lock(seat.mu);
      for (int e = 0; e < n; ++e) {
        uint64_t key = events[e].data.u64;
        auto it = seat.parked.find(key);
        if (key == kShutdownWatchId || key == kReadyId || it == seat.parked.end()) continue;
        any = true;
        std::pair stay{key, it->second->parkedAt};
        if (std::ranges::find(seen.parked, stay) != seen.parked.end()) {
          stalled.push_back({it->second, i, false});
        } else {
          ready.push_back(stay);
        }
      }
      if (!seat.ready.empty()) {
        any = true;
        head = seat.ready.front().get();
        if (head == seen.readyHead) {
          for (auto& c : seat.ready) stalled.push_back({c, i, true});
        }
      }
    }
    seen.parked = std::move(ready);
    seen.readyHead = head;
    pending = pending || any;
    if (any && taken) blocked.push_back(i);
    if (taken && turns % 2 == 0) busy.push_back(i);
    // A thread that waits with nothing reported to it is free for the others' connections.
    if (!any && taken && turns % 2 == 1) helpers.push_back(i);
  }
  // A thread that went back to its wait since the last look helps if nothing is reported
  // to it (else it may be woken and not yet running).
  if (!stalled.empty() && helpers.empty()) {
    for (size_t i : maybeHelpers) {
      if (::epoll_wait(seats[i].epfd, events, 1, 0) == 0 && seats[i].turns % 2 == 1) {
        helpers.push_back(i);
      }
    }
  }
  // A request that has used its processor budget leaves the pool, and so does one past its
  // short budget when nobody can take what waits behind it: a spare or new thread takes the
  // seat.
  const auto since = Clock::now() - kShortBudget;
  for (size_t i : busy) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(seats[i].mu);
      c = seats[i].serving;
    }
    if (!c) continue;
    const bool waitedFor = helpers.empty() && std::ranges::find(blocked, i) != blocked.end();
    StallSeen& seen = stallSeen[i];
    bool vacated = false;
    {
      // The serving thread lives while its connection says it serves.
      std::lock_guard lock(c->mu);
      if (c->seat != i || !c->serving || c->released) continue;
      auto used = processorTime(c->servingClock);
      if (seen.running != c.get() || seen.runningSince != c->servingSince) {
        seen.running = c.get();
        seen.runningSince = c->servingSince;
        seen.processorAtSight = used.value_or(std::chrono::nanoseconds{0});
      } else if (used && *used - seen.processorAtSight >= kProcessorBudget) {
        vacated = releaseLocked(*c);
      }
      // One that has computed for a while is a long one too; one that hardly ran since the
      // look first saw it slept (a lock) or waited for a processor on a busy machine.
      if (!vacated && waitedFor && c->servingSince <= since) {
        vacated = releaseLocked(*c, used && seen.running == c.get() &&
                                        *used - seen.processorAtSight >= kProcessorBudget / 4);
      }
    }
    if (vacated) refill(i);
  }
  if (stalled.empty() || helpers.empty()) return pending;
  for (Look& l : stalled) {
    // Taken out only if still there: its own thread may have come to it meanwhile.
    Seat& from = seats[l.seat];
    {
      std::lock_guard lock(from.mu);
      if (l.requestRead) {
        auto it = std::ranges::find(from.ready, l.c);
        if (it == from.ready.end()) continue;
        from.ready.erase(it);
        if (from.ready.empty()) from.readyEmptied();
      } else {
        auto it = from.parked.find(l.c->id);
        if (it == from.parked.end() || it->second != l.c) continue;
        from.parked.erase(it);
      }
    }
    moveTo(l.c, helpers[nextHelper++ % helpers.size()], l.requestRead);
  }
  return pending;
}

// Gives a waiting connection that was taken out of its seat to another one, with the stay's
// deadline it had; one whose request was read already goes to that seat's queue.
void HttpServer::State::moveTo(const std::shared_ptr<Connection>& c, size_t seat,
                               bool requestRead) {
  {
    std::lock_guard lock(c->mu);
    if (!c->closed) c->leavePoolSet();
    c->seat = seat;
  }
  if (requestRead) return requeue(c);
  if (!parkIn(c, c->parkDeadline, c->parkedAt)) {
    endConnection(c, true);
  } else if (!seats[seat].taken) {
    fillSeat(seat);
  }
}

// Registers the running requests not yet watched and forgets those that ended. Returns
// true when no request began since the last round, so that the watcher may sleep until one
// does.
bool HttpServer::State::watchRound() {
  // Said before looking: a request that begins after its connection was looked at finds
  // the flag and wakes the watcher.
  watcherAsleep = true;
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    all.assign(conns.begin(), conns.end());
  }
  bool quiet = true;
  std::vector<size_t> vacated;
  const auto longSince =
      opt.leavePoolAfter.count() > 0 ? Clock::now() - opt.leavePoolAfter : Clock::time_point::min();
  for (const auto& c : all) {
    std::lock_guard lock(c->mu);
    if (c->seenNo != c->requestNo) quiet = false;
    c->seenNo = c->requestNo;
    if (c->serving && !c->released) {
      if (c->servingSince <= longSince && pooled()) {
        size_t seat = c->seat;
        if (releaseLocked(*c)) vacated.push_back(seat);
      } else {
        // Still in the pool: the watcher keeps its rounds until it is out.
        quiet = false;
      }
    }
    if (c->closed || !c->running || c->watchedNo == c->requestNo) continue;
    // Attempted once per request: a socket the set refuses is not retried every round.
    c->watchedNo = c->requestNo;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // a hang-up stays reported, so it is decided once
    ev.data.u64 = nextWatchId;
    if (::epoll_ctl(epollFd, c->inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) != 0) continue;
    c->inEpoll = true;
    watching.emplace(nextWatchId++, Watched{c, c->requestNo});
  }
  for (auto it = watching.begin(); it != watching.end();) {
    bool current;
    {
      Connection& c = *it->second.c;
      std::lock_guard lock(c.mu);
      current = !c.closed && c.running && c.requestNo == it->second.requestNo;
    }
    // Outside the lock: the entry may hold the connection's last reference, and with it
    // the lock itself.
    it = current ? std::next(it) : watching.erase(it);
  }
  for (size_t seat : vacated) refill(seat);
  if (!quiet) watcherAsleep = false;
  return quiet;
}

void HttpServer::State::checkPeer(uint64_t id, uint32_t events) {
  auto it = watching.find(id);
  if (it == watching.end()) return;
  Watched w = std::move(it->second);
  watching.erase(it);
  std::stop_source stop;
  {
    Connection& c = *w.c;
    std::lock_guard lock(c.mu);
    // A later request on the connection is registered anew on the next round and hears of
    // a hang-up that is still there then.
    if (c.closed || !c.running || c.requestNo != w.requestNo) return;
    bool gone = (events & (EPOLLHUP | EPOLLERR)) != 0 || c.t->isTls();
    if (!gone && !c.pipelined) {
      // The client closed its sending side. Only when nothing of a pipelined request waits
      // ahead of that end, here or already read, has it left; otherwise it still wants its
      // answers. (A TLS client's close_notify arrives as bytes ahead of its FIN, hence the
      // rule above.)
      char byte;
      gone = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    if (gone) stop = c.request;
  }
  stop.request_stop();
}

void HttpServer::State::wakeWatcher() {
  if (watcherAsleep.load() && watcherAsleep.exchange(false)) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(watchWakeFd, &one, sizeof one);
  }
}

void HttpServer::State::stopRequests() {
  std::vector<std::stop_source> running;
  {
    std::lock_guard lock(mu);
    for (const auto& c : conns) running.push_back(c->currentRequest());
  }
  for (auto& stop : running) stop.request_stop();
}

bool HttpServer::State::isTrustedProxy(const asio::ip::address& a) const {
  if (opt.trustedProxies.empty()) return false;
  auto ip = parseIP(a.to_string());
  return ip &&
         std::ranges::any_of(opt.trustedProxies, [&](const IPNet& n) { return n.contains(*ip); });
}

// The client a request counts for: its peer, or behind a trusted proxy the address the
// proxies forward. Each proxy appends the address it saw, so the first element from the
// right that no trusted proxy wrote is the client's; what lies left of it the client wrote.
std::string HttpServer::State::clientOf(const Connection& c, const Headers& headers) const {
  if (!c.viaProxy) return c.client;
  std::vector<std::string> elements;
  for (const std::string& v : headers.values("X-Forwarded-For")) {
    for (const std::string& e : split(v, ",")) elements.emplace_back(trimSpace(e));
  }
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    error_code ec;
    auto a = asio::ip::make_address(*it, ec);
    if (ec) return c.client;
    if (isTrustedProxy(a)) continue;
    return ClientTable::keyOf(a);
  }
  return c.client;
}

void HttpServer::State::sendProtocolError(Connection& c, int status, std::string_view message) {
  std::string body = std::string(message) + "\n";
  std::string out = statusLine(status) +
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\n"
                    "Date: " +
                    nowHttpDate() + "\r\n" +
                    fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) +
                    body;
  error_code ec;
  c.t->writeAll(out, ec);
  if (ec) return;
  // The client may still be sending (a header over the limit).
  linger(c, Clock::now() + milliseconds(500), -1);
}

// Closing with unread data would reset the connection and could destroy the answer before
// the client reads it, so after the answer the server says it is done sending and reads
// and drops what still arrives, until the client closes, `until` or a shutdown.
void HttpServer::State::linger(Connection& c, Clock::time_point until, int interrupt) {
  DeadlineSocket& s = c.t->socket();
  c.t->closeNotify();
  ::shutdown(c.fd, SHUT_WR);
  s.closing = false;
  s.interruptFd = interrupt;
  s.readDeadline = until;
  error_code ec;
  char scratch[16384];
  while (true) {
    ssize_t n = s.read_some(asio::buffer(scratch), ec);
    if (ec || n == 0) break;
  }
}

// Serves the requests of `c` that have arrived, on the calling thread, and hands the
// connection back to wait for its next one. Returns false when the thread left the pool for
// a request and found no room to come back: it ends then.
bool HttpServer::State::serveReady(const std::shared_ptr<Connection>& c, PoolSeat* seat) {
  Transport& t = *c->t;
  DeadlineSocket& s = t.socket();
  bool hijacked = false;
  bool closeNotified = false;
  bool inPool = true;
  bool answeredOne = false;
  bool kept = false;
  try {
    beast::flat_buffer& buf = c->buf;
    ParserStream stream{t};
    while (!stopping) {
      if (!inPool) {
        // What the client sent next goes to the pool, like any request.
        Pump p = requestComplete(*c) ? Pump::ready : pump(*c);
        if (p == Pump::closed) break;
        if (p == Pump::wait) {
          park(c);
        } else {
          requeue(c);
        }
        return false;
      }
      if (!requestComplete(*c)) {
        // The next request is not here yet: the thread goes back to the pool, the
        // connection waits in the pool's set. Right after an answer a keep-alive client is
        // still reading it, so a plain connection goes there without a look that would
        // find nothing (what did arrive is reported at once); TLS may hold a record
        // already read off the socket, which the set cannot see.
        if (answeredOne && pooled() && !t.isTls()) {
          park(c);
          return true;
        }
        Pump p = pump(*c);
        if (p == Pump::closed) break;
        if (p == Pump::wait) {
          if (pooled()) {
            park(c);
            return true;
          }
          if (!waitInPlace(*c)) break;
          continue;
        }
      }
      auto t0 = Clock::now();
      // From here to the end of the answer the connection holds this thread; when that
      // takes long, the thread leaves the pool, and once done it goes back if there is room.
      struct Serving {
        State& st;
        Connection& c;
        bool& inPool;
        PoolSeat* seat;
        Seat* in = nullptr;
        Serving(State& st, const std::shared_ptr<Connection>& conn, bool& inPool, PoolSeat* seat,
                Clock::time_point since)
            : st(st), c(*conn), inPool(inPool), seat(seat) {
          {
            std::lock_guard lock(c.mu);
            c.serving = true;
            c.released = false;
            c.servingSince = since;
            c.servingClock = threadClock();
            c.servingTid = threadId();
          }
          // A request that waits for the client (a body still arriving, an answer not read
          // yet) gives its seat up at once.
          if (seat && st.pooled()) {
            c.t->socket().beforeWait = [&st, conn = &c] { st.release(*conn); };
          }
          if (seat && st.pooled()) {
            in = &st.seats[seat->index];
            std::lock_guard lock(in->mu);
            in->serving = conn;
          }
        }
        ~Serving() {
          if (in) {
            // Not the last reference: the serving thread holds one.
            std::lock_guard lock(in->mu);
            if (in->serving.get() == &c) in->serving.reset();
          }
          bool released;
          {
            std::lock_guard lock(c.mu);
            c.serving = false;
            released = std::exchange(c.released, false);
            tSpareAfter = c.releasedLong;
          }
          if (released) {
            --st.outOfPool;
            inPool = st.rejoin(c, seat);
          }
        }
      } serving(*this, c, inPool, seat, t0);
      Clock::time_point readEnd = deadlineAfter(t0, opt.readTimeout);
      // The fields of a usual request fit the arena; more come from the heap.
      alignas(std::max_align_t) char fieldArena[kFieldArenaBytes];
      std::pmr::monotonic_buffer_resource fields(fieldArena, sizeof fieldArena);
      BodyParser parser(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(std::pmr::polymorphic_allocator<char>(&fields)));
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(opt.maxHeaderBytes, UINT32_MAX)));
      // The body's limit is the handler's to choose (Request::setBodyLimit); the parser
      // only ever holds one buffer of it.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      s.readDeadline = earlier(deadlineAfter(t0, opt.readHeaderTimeout), readEnd);
      error_code ec;
      try {
        http::read_header(stream, buf, parser, ec);
        c->scanned = 0;
        c->complete = 0;
        if (std::exchange(c->bodyLate, false)) readEnd = Clock::now();
        c->first = false;
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // one field beyond what a field may hold
      }
      if (ec) {
        if (ec == http::error::header_limit) {
          sendProtocolError(*c, 431, "Kopfzeilen der Anfrage zu groß");
          closeNotified = true;
        } else if (!quietNetError(ec)) {
          sendProtocolError(*c, 400, "Ungültige Anfrage");
          closeNotified = true;
        }
        break;
      }
      auto& msg = parser.get();
      if (auto refusal = checkFraming(msg)) {
        sendProtocolError(*c, refusal->first, refusal->second);
        closeNotified = true;
        break;
      }
      Headers headers;
      headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
      // A request that moved a large body or answer leaves its buffers (the body, the parsed
      // document, the answer) freed in this thread's arena. They are asked back once the
      // request, its body and its writer below are gone, so that the trim covers them.
      struct GiveBackAfterLarge {
        bool large = false;
        ~GiveBackAfterLarge() {
          if (large) releaseFreedMemory();
        }
      } giveBack;
      std::optional<Request> req;
      try {
        req.emplace(std::string(msg.method_string()), std::string(msg.target()),
                    std::move(headers));
      } catch (const Error&) {
        sendProtocolError(*c, 400, "Ungültige Anfrage");
        closeNotified = true;
        break;
      }
      s.writeDeadline = deadlineAfter(Clock::now(), opt.writeTimeout);
      s.writeStall = opt.writeStallTimeout;
      s.readDeadline = readEnd;
      RequestBody body(parser, stream, buf, t,
                       msg.version() >= 11 && !parser.is_done() &&
                           equalAsciiFold(msg[http::field::expect], "100-continue"),
                       opt.maxHeaderBytes);
      req->setBodySource([&body, &req](char* data, size_t size) {
        body.setExtensionLimit(req->bodyLimit());
        return body.read(data, size);
      });
      req->setBodyLimit(opt.maxBodyBytes > 0 ? opt.maxBodyBytes : SIZE_MAX);
      req->setRemoteAddr(c->remote);
      req->setTls(t.isTls());
      // Held to the end of the answer, so that answers a client does not read count too.
      const std::string client = clientOf(*c, req->headers());
      auto inFlight = ClientTable::enter(clients, client, &ClientTable::Count::requests,
                                         opt.maxRequestsPerClient);
      if (!inFlight) {
        sendProtocolError(*c, 429, "Zu viele gleichzeitige Anfragen von dieser Adresse");
        closeNotified = true;
        break;
      }
      // A client with its share of answers unread gets no further one made until it reads,
      // within the time its waiting writes have to make progress; meanwhile the request
      // waits off the pool, counted in the client's requests.
      if (!clients->waitForRoom(client, Clock::now(), stopping)) {
        release(*c);
        if (!clients->waitForRoom(client, deadlineAfter(Clock::now(), roomPatience()), stopping)) {
          sendProtocolError(*c, 503, "Zu viele nicht abgeholte Antworten für diese Adresse");
          closeNotified = true;
          break;
        }
      }
      std::stop_source stop;
      {
        std::lock_guard lock(c->mu);
        c->request = stop;
        ++c->requestNo;
        c->running = true;
        c->pipelined = buf.size() > 0;
      }
      // Set before the check: either shutdown's round of stop requests finds this request,
      // or this check sees that shutdown began.
      if (stopping) stop.request_stop();
      wakeWatcher();
      req->setStopToken(stop.get_token());
      ServerResponse w(c, *this, *clients, client, buf, body, stopping, req->method() == "HEAD",
                       msg.keep_alive(), msg.version());
      if (pooled() && !t.isTls()) w.allowKeeping();
      // A link taken over keeps its client's place only where the listener says so.
      if (!opt.takenOverCountsPerClient)
        w.onTakeOver = [&] {
          inFlight.reset();
          c->clientSlot.reset();
        };
      {
        struct Running {
          Connection& c;
          ~Running() {
            std::lock_guard lock(c.mu);
            c.running = false;
          }
        } running{*c};
        try {
          handler(w, *req);
        } catch (const std::exception& e) {
          // A body that did not arrive is the client's failure, and there is no one to
          // answer; anything else is the handler's.
          if (!body.failed()) logf("http: Fehler bei der Anfrage von {}: {}", c->remote, e.what());
          w.failed();
        } catch (...) {
          logf("http: Fehler bei der Anfrage von {}", c->remote);
          w.failed();
        }
      }
      // Work the handler left behind with the token learns that its request is over.
      stop.request_stop();
      if (w.hijacked()) {
        hijacked = true;
        break;
      }
      bool answered = w.finish();
      giveBack.large = body.bytesRead() + w.bytesWritten() >= kLargeTransferBytes;
      if (auto rest = w.takeKept()) {
        // What the client did not take goes out from the seat's set as it reads; its next
        // request waits behind it.
        rest->request = std::move(*inFlight);
        rest->table = clients;
        rest->client = client;
        rest->deadline = s.writeDeadline;
        rest->stall = opt.writeStallTimeout;
        rest->progress = Clock::now();
        rest->counted = rest->data.size() - rest->at;
        clients->addAnswerBytes(client, static_cast<ptrdiff_t>(rest->counted));
        c->pending = std::move(rest);
        kept = true;
        break;
      }
      if (body.refusal() != 0 && !w.started()) {
        sendProtocolError(*c, body.refusal(),
                          body.refusal() == 431 ? "Trailer der Anfrage zu groß"
                                                : "Ungültiger Inhalt der Anfrage");
        closeNotified = true;
        break;
      }
      if (!answered || !w.keepAlive()) {
        // The rest of a body the handler did not want is dropped within the read time-out,
        // so that the client gets to read the answer.
        if (answered && !body.done() && !body.continuePending()) {
          linger(*c, readEnd, wakeFd);
          closeNotified = true;
        }
        break;
      }
      answeredOne = true;
    }
  } catch (const std::exception& e) {
    logf("http: Verbindung zu {}: {}", c->remote, e.what());
  } catch (...) {
  }
  if (kept) {
    park(c);
    return inPool;
  }
  if (!hijacked) {
    if (!closeNotified) {
      try {
        t.closeNotify();
      } catch (...) {
      }
    }
    c->close();
  }
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  cv.notify_all();
  return inPool;
}

namespace {

// Where the header at the start of `data` ends (past its blank line), or npos.
size_t headerEnd(std::string_view data, size_t from) {
  size_t crlf = data.find("\r\n\r\n", from), lf = data.find("\n\n", from);
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return crlf + 4;
  }
  return lf == std::string_view::npos ? lf : lf + 2;
}

// The body length a header announces when its body may be read ahead of the handler: a
// single valid Content-Length up to `most`, no transfer coding and no expectation (a
// client that waits for "100 Continue" sends nothing before it). Nothing otherwise: the
// parser then decides on the header, and the body is read as the handler asks for it.
std::optional<size_t> readAheadLength(std::string_view header, size_t most) {
  // Most requests have no body: those are told apart without a walk of their fields. (A
  // length spelt in mixed case is only read as its handler asks, as any other body.)
  if (header.find("ength") == std::string_view::npos &&
      header.find("ENGTH") == std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<size_t> length;
  size_t pos = header.find('\n');
  while (pos != std::string_view::npos && pos + 1 < header.size()) {
    size_t start = pos + 1;
    pos = header.find('\n', start);
    std::string_view line =
        header.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    if (equalAsciiFold(name, "Transfer-Encoding") || equalAsciiFold(name, "Expect")) {
      return std::nullopt;
    }
    if (!equalAsciiFold(name, "Content-Length")) continue;
    auto v = parseLength(std::string(value));
    if (length || !v || *v > most) return std::nullopt;
    length = static_cast<size_t>(*v);
  }
  return length;
}

}  // namespace

// Whether the waiting request can be served without waiting for the client: its header
// is complete and so is the body read ahead for it. A small body (a sign-in, an API call)
// is read here, by the pool's set, as it arrives, so that a client that sends it a byte at a
// time holds a socket, not a thread; a larger one, or one whose end only its framing tells,
// is read while its handler runs.
bool HttpServer::State::requestComplete(Connection& c) {
  if (c.complete == 0) {
    if (!headerComplete(c)) return false;
    std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    size_t end = headerEnd(data, 0);
    auto body = readAheadLength(data.substr(0, end), opt.readAheadBodyBytes);
    c.complete = end + body.value_or(0);
  }
  return c.bodyLate || c.buf.size() >= c.complete;
}

bool HttpServer::State::headerComplete(Connection& c) {
  std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
  size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
  // A bare line feed ends a header for the parser too (it refuses it).
  if (data.find("\r\n\r\n", from) != std::string_view::npos ||
      data.find("\n\n", from) != std::string_view::npos) {
    return true;
  }
  c.scanned = data.size();
  return false;
}

// Reads what has arrived without waiting, finishing a TLS handshake first, until a
// request's header is complete (or too long, which the parser then answers).
HttpServer::State::Pump HttpServer::State::pump(Connection& c) {
  Transport& t = *c.t;
  DeadlineSocket& s = t.socket();
  s.noWait = true;
  s.interruptFd = -1;
  // Only a handshake writes here: a few kilobytes a client that reads takes at once.
  s.writeDeadline = Clock::now() + std::chrono::seconds(1);
  struct Waiting {
    DeadlineSocket& s;
    ~Waiting() { s.noWait = false; }
  } waiting{s};
  if (c.pending) {
    PendingAnswer& p = *c.pending;
    while (p.at < p.data.size()) {
      ssize_t n =
          ::send(c.fd, p.data.data() + p.at, p.data.size() - p.at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p.at += static_cast<size_t>(n);
        p.progress = Clock::now();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Pump::wait;
      } else {
        return Pump::closed;
      }
    }
    c.pending.reset();
  }
  error_code ec;
  if (t.isTls() && !c.handshaken) {
    t.handshake(ec);
    if (ec == asio::error::would_block) return Pump::wait;
    if (ec) {
      if (!quietNetError(ec))
        logf("http: TLS-Handshake mit {} fehlgeschlagen: {}", c.remote, ec.message());
      return Pump::closed;
    }
    c.handshaken = true;
  }
  char scratch[16384];
  const size_t most = (opt.maxHeaderBytes > 0 ? opt.maxHeaderBytes : size_t{1} << 20) + 1;
  while (!requestComplete(c)) {
    if (c.complete == 0 && c.buf.size() >= most) return Pump::ready;
    size_t n = t.readSome(scratch, sizeof scratch, ec);
    if (ec == asio::error::would_block) return Pump::wait;
    if (ec || n == 0) return c.buf.size() > 0 && !stopping ? Pump::ready : Pump::closed;
    if (c.buf.size() == 0) {
      c.requestStart = Clock::now();
      if (c.buf.capacity() == 0) takeSpare(c.buf);
    }
    auto dst = c.buf.prepare(n);
    std::memcpy(dst.data(), scratch, n);
    c.buf.commit(n);
  }
  return Pump::ready;
}

// The first request's header (and handshake) must arrive within the header and read
// limits from the connection's start; a later one within the idle limit, and once it has
// begun, within those limits from its first byte.
Clock::time_point HttpServer::State::waitDeadline(const Connection& c) const {
  if (c.pending) return c.pending->until();
  if (c.first || c.buf.size() > 0) {
    auto from = c.first ? c.acceptedAt : c.requestStart;
    // A header that is complete waits only for the body read ahead for it.
    if (c.complete > 0) return deadlineAfter(from, opt.readTimeout);
    return earlier(deadlineAfter(from, opt.readHeaderTimeout),
                   deadlineAfter(from, opt.readTimeout));
  }
  milliseconds idle = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
  return deadlineAfter(Clock::now(), idle);
}

bool HttpServer::State::waitInPlace(Connection& c) {
  auto deadline = waitDeadline(c);
  for (;;) {
    int timeout = -1;
    if (deadline != kNever) {
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{c.fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void HttpServer::State::park(const std::shared_ptr<Connection>& c) {
  // Thousands of connections may wait at once; an idle one keeps no buffer.
  if (c->buf.size() == 0) {
    keepSpare(c->buf);
    c->scanned = 0;
  }
  // Once waiting, the connection is its seat's thread's, which may move it to another seat.
  const size_t seat = c->seat;
  if (!parkIn(c, waitDeadline(*c), Clock::now())) {
    endConnection(c, true);
  } else if (!seats[seat].taken) {
    fillSeat(seat);  // a thread that left the pool hands its connection back to a free seat
  }
}

// Lets `c` wait in its seat until `deadline`; false once shutdown closed the waiting ones.
bool HttpServer::State::parkIn(const std::shared_ptr<Connection>& c, Clock::time_point deadline,
                               Clock::time_point since) {
  Seat& seat = seats[c->seat];
  // A socket that is not in the set yet joins it under the seat's lock, so that the thread
  // that takes its report finds it waiting.
  std::lock_guard lock(seat.mu);
  if (reactorDone || stopping) return false;
  c->parkDeadline = deadline;
  c->parkedAt = since;
  // An answer still being written waits for room to write; its next request, if any has
  // come, waits behind it.
  const uint32_t want = c->pending ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN | EPOLLRDHUP};
  if (!c->inPoolSet || c->pollEvents != want) {
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c->id;
    c->inPoolSet =
        ::epoll_ctl(seat.epfd, c->inPoolSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &ev) == 0;
    c->poolSet = seat.epfd;
    c->pollEvents = want;
  }
  if (!c->inPoolSet) return false;
  if (c->parkEntry) {
    c->parkEntry.key() = c->id;
    c->parkEntry.mapped() = c;
    seat.parked.insert(std::move(c->parkEntry));
  } else {
    seat.parked.emplace(c->id, c);
  }
  return true;
}

// Hands a connection whose next request has been read already to its seat's thread.
void HttpServer::State::requeue(const std::shared_ptr<Connection>& c) {
  // Once queued, the connection is its seat's thread's, which may move it to another seat.
  const size_t index = c->seat;
  Seat& seat = seats[index];
  bool queued = false;
  {
    std::lock_guard lock(seat.mu);
    if (!reactorDone && !stopping) {
      if (seat.ready.empty()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(seat.readyFd, &one, sizeof one);
      }
      seat.ready.push_back(c);
      queued = true;
    }
  }
  if (!queued) {
    endConnection(c, true);
  } else if (!seat.taken) {
    fillSeat(index);
  }
}

std::shared_ptr<Connection> HttpServer::State::takeReady(Seat& seat) {
  std::lock_guard lock(seat.mu);
  if (seat.ready.empty()) return nullptr;
  auto c = std::move(seat.ready.front());
  seat.ready.pop_front();
  if (seat.ready.empty()) seat.readyEmptied();
  return c;
}

// The pool: each thread waits in its seat's set for the next of the seat's connections whose
// request arrives and serves it on its own thread, reading what arrives without waiting; a
// connection whose header is incomplete waits in the set again. So a slow or silent client
// costs a descriptor and a few bytes, never a thread, and a request is read and answered by
// the thread that heard it arrive, without a hand-over. The sets are the threads' own and
// keep their sockets from one request to the next, so that waiting for work takes no lock
// that other threads wait on and no system call beyond the wait itself.
bool HttpServer::State::poolLoop(size_t seatIndex) {
  setSchedulerSlice(0, kPoolSlice);
  PoolSeat mine{seatIndex, false};
  bool noRoom = false;
  epoll_event events[kPoolBatch];
  bool served = false;
  for (bool inPool = true; inPool;) {
    Seat& seat = seats[mine.index];
    seat.turns.store(seat.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    int n = 0;
    if (served) {
      const auto lookUntil = Clock::now() + kPoolLookFor;
      do {
        n = ::epoll_wait(seat.epfd, events, kPoolBatch, 0);
      } while (n == 0 && Clock::now() < lookUntil);
    }
    if (n == 0) n = ::epoll_wait(seat.epfd, events, kPoolBatch, -1);
    served = n > 0;
    seat.turns.store(seat.turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("http: Warten auf Anfragen fehlgeschlagen: {}", std::strerror(errno));
      seat.taken = false;
      --poolThreads;
      break;
    }
    // A thread that left the pool on the way comes back to a seat, maybe another one, or
    // ends; the rest of this round belongs to the seat's next thread, which hears it again.
    mine.moved = false;
    for (int i = 0; i < n && inPool && !mine.moved; ++i) {
      uint64_t key = events[i].data.u64;
      // The stop signal stays readable, so it reaches every thread of the pool.
      if (key == kShutdownWatchId) {
        seat.taken = false;
        --poolThreads;
        inPool = false;
        break;
      }
      std::shared_ptr<Connection> c;
      if (key == kReadyId) {
        c = takeReady(seat);
      } else {
        std::lock_guard lock(seat.mu);
        auto it = seat.parked.find(key);
        if (it == seat.parked.end()) continue;
        auto entry = seat.parked.extract(it);
        c = std::move(entry.mapped());
        c->parkEntry = std::move(entry);
      }
      if (!c) continue;
      try {
        switch (key == kReadyId ? Pump::ready : pump(*c)) {
          case Pump::wait:
            park(c);
            break;
          case Pump::ready:
            inPool = serveReady(c, &mine);
            noRoom = !inPool;
            break;
          case Pump::closed:
            endConnection(c, false);
            break;
        }
      } catch (const std::exception& e) {
        logf("http: Verbindung zu {}: {}", c->remote, e.what());
        endConnection(c, false);
      }
    }
  }
  return noRoom;
}

// A thread of the server: in the pool from `seat` on; when it left the pool for a long request
// and found no seat free at its end, it waits as a spare until one is handed to it, or ends.
void HttpServer::State::worker(uint64_t id, size_t seat) {
  tServing = this;
  for (;;) {
    if (!poolLoop(seat) || !tSpareAfter) break;
    auto next = awaitSeat();
    if (!next) break;
    seat = *next;
  }
  // Each ending thread joins the one that ended before it, so at most one finished thread
  // waits to be joined, and joining the last one (shutdown does) means all have ended. The
  // thread was started outside the lock; it waits here until its starter stored it.
  std::thread previous;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return workers.contains(id); });
    auto self = workers.find(id);
    previous = std::exchange(lastEnded, std::move(self->second));
    workers.erase(self);
  }
  cv.notify_all();
  if (previous.joinable()) previous.join();
}

// Waits as a spare until a seat is handed over (counted in poolThreads and taken for this
// thread already), for at most opt.spareThreadWait; nothing when the spares are full, the wait ran
// out or shutdown began.
std::optional<size_t> HttpServer::State::awaitSeat() {
  Spare me;
  std::unique_lock lock(spareMu);
  if (sparesClosed || spares.size() >= kMostSpares || opt.spareThreadWait.count() <= 0) {
    return std::nullopt;
  }
  spares.push_back(&me);
  me.cv.wait_for(lock, opt.spareThreadWait, [&] { return me.seat.has_value() || sparesClosed; });
  // A seat handed over is taken even during shutdown: its thread hears the stop there.
  if (!me.seat) std::erase(spares, &me);
  return me.seat;
}

// Gives a seat counted in and taken to the spare that began waiting last, if any.
bool HttpServer::State::handToSpare(size_t seat) {
  std::lock_guard lock(spareMu);
  if (spares.empty()) return false;
  Spare* s = spares.back();
  spares.pop_back();
  s->seat = seat;
  s->cv.notify_one();
  return true;
}

// Shutdown: the spares end, and no thread becomes one any more.
void HttpServer::State::closeSpares() {
  std::lock_guard lock(spareMu);
  sparesClosed = true;
  for (Spare* s : spares) s->cv.notify_one();
  spares.clear();
}

// Starts a thread in `seat`, which poolThreads counts and is taken for it, outside mu: a
// start can take a millisecond, and the lock guards what every request's end needs.
bool HttpServer::State::spawn(size_t seat) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    // Under the lock, so that shutdown either sees this start counted or this sees it began.
    if (stopping) {
      seats[seat].taken = false;
      --poolThreads;
      return false;
    }
    id = nextWorker++;
    ++starting;
  }
  std::thread t;
  try {
    t = std::thread([this, id, seat] { worker(id, seat); });
  } catch (const std::exception& e) {
    seats[seat].taken = false;
    --poolThreads;
    logf("http: Kein weiterer Thread für Anfragen: {}", e.what());
  }
  const bool started = t.joinable();
  {
    std::lock_guard lock(mu);
    --starting;
    if (started) workers.emplace(id, std::move(t));
  }
  cv.notify_all();
  return started;
}

// Counts one more thread into the pool when the pool and the cap leave room.
bool HttpServer::State::reserve() {
  size_t pool = poolThreads;
  while (pool < poolLimit && (opt.maxConnections == 0 || pool + outOfPool < opt.maxConnections)) {
    if (poolThreads.compare_exchange_weak(pool, pool + 1)) return true;
  }
  return false;
}

// Takes a free seat for a thread counted in: one whose connections wait for a thread if
// there is one, `preferred` first. A seat is given up before the count drops, so one is free.
size_t HttpServer::State::takeSeat(size_t preferred) {
  auto waitedFor = [&](size_t i) {
    std::lock_guard lock(seats[i].mu);
    return !seats[i].parked.empty() || !seats[i].ready.empty();
  };
  for (bool any = false;; any = true) {
    for (size_t k = 0; k < seatCount; ++k) {
      size_t i = (preferred + k) % seatCount;
      if (seats[i].taken || (!any && !waitedFor(i))) continue;
      bool expected = false;
      if (seats[i].taken.compare_exchange_strong(expected, true)) return i;
    }
  }
}

// Gives a seat without a thread a spare one, or starts one, when the pool and the cap leave
// room. True when the seat has a thread.
bool HttpServer::State::fillSeat(size_t seat) {
  if (stopping || !reserve()) return false;
  bool expected = false;
  if (!seats[seat].taken.compare_exchange_strong(expected, true)) {
    --poolThreads;
    return true;
  }
  return handToSpare(seat) || spawn(seat);
}

// The seat of a new connection: the next in turn, whose thread starts with its first
// connection. A seat that can get no thread (the cap) is passed over while another has one.
size_t HttpServer::State::seatFor() {
  size_t first = nextSeat++ % seatCount;
  for (size_t k = 0; k < seatCount; ++k) {
    size_t i = (first + k) % seatCount;
    if (seats[i].taken || fillSeat(i)) return i;
  }
  return first;
}

// A thread whose request left the pool comes back when the pool has room, to a free seat,
// where the connection it serves then waits.
bool HttpServer::State::rejoin(Connection& c, PoolSeat* seat) {
  if (!pooled()) return true;
  if (!reserve()) return false;
  size_t i = takeSeat(c.seat);
  {
    std::lock_guard lock(c.mu);
    c.seat = i;
  }
  if (seat) *seat = PoolSeat{i, true};
  setSchedulerSlice(0, kPoolSlice);
  return true;
}

// Takes the thread serving `c` out of the pool and gives its seat up. The connection leaves
// the seat's set meanwhile, so that the seat's next thread hears nothing of it. Under c.mu.
bool HttpServer::State::releaseLocked(Connection& c, bool longRequest) {
  if (!pooled() || !c.serving || c.released) return false;
  c.released = true;
  c.releasedLong = longRequest;
  setSchedulerSlice(c.servingTid, std::chrono::microseconds(0));
  if (!c.closed) c.leavePoolSet();
  ++outOfPool;
  seats[c.seat].taken = false;
  --poolThreads;
  return true;
}

void HttpServer::State::release(Connection& c) {
  size_t seat;
  {
    std::lock_guard lock(c.mu);
    seat = c.seat;
    if (!releaseLocked(c)) return;
  }
  refill(seat);
}

// A seat given up gets a new thread when connections wait in it; one handed to it later
// starts it then (park, requeue). Either this sees that connection or it sees the seat free.
void HttpServer::State::refill(size_t seat) {
  {
    std::lock_guard lock(seats[seat].mu);
    if (seats[seat].parked.empty() && seats[seat].ready.empty()) return;
  }
  fillSeat(seat);
}

// Shutdown closes what waits for a request, like any idle connection.
void HttpServer::State::endParked() {
  reactorDone = true;
  std::vector<std::shared_ptr<Connection>> rest;
  for (size_t i = 0; i < seatCount; ++i) {
    Seat& seat = seats[i];
    std::lock_guard lock(seat.mu);
    for (auto& [id, c] : seat.parked) rest.push_back(std::move(c));
    seat.parked.clear();
    for (auto& c : seat.ready) rest.push_back(std::move(c));
    seat.ready.clear();
  }
  for (auto& c : rest) endConnection(c, true);
}

// Ends the stays that ran out of time: an idle connection past the idle limit, a header
// past its limits. Nothing is answered, as the client may not be listening.
void HttpServer::State::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Connection>> expired, late;
  for (size_t i = 0; i < seatCount; ++i) {
    Seat& seat = seats[i];
    std::lock_guard lock(seat.mu);
    for (auto it = seat.parked.begin(); it != seat.parked.end();) {
      if (it->second->parkDeadline <= now) {
        (it->second->complete > 0 ? late : expired).push_back(std::move(it->second));
        it = seat.parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : expired) endConnection(c, true);
  // A whole header whose body read ahead ran out of time is served as it is.
  for (auto& c : late) {
    {
      std::lock_guard lock(c->mu);
      if (!c->closed) c->leavePoolSet();
    }
    c->bodyLate = true;
    requeue(c);
  }
}

// Out of descriptors: the connection that has waited longest for its next request makes
// room for a new client, as an idle connection may be closed at any time.
bool HttpServer::State::reclaimIdle() {
  // The oldest of each seat, then the oldest of those, if it still waits by then.
  uint64_t pickId = 0;
  size_t pickSeat = 0;
  Clock::time_point pickAt = Clock::time_point::max();
  for (size_t i = 0; i < seatCount; ++i) {
    Seat& seat = seats[i];
    std::lock_guard lock(seat.mu);
    for (const auto& [id, c] : seat.parked) {
      if (c->first || c->buf.size() > 0 || c->pending) continue;
      if (c->parkedAt < pickAt) {
        pickAt = c->parkedAt;
        pickId = id;
        pickSeat = i;
      }
    }
  }
  if (pickId == 0) return false;
  std::shared_ptr<Connection> oldest;
  {
    Seat& seat = seats[pickSeat];
    std::lock_guard lock(seat.mu);
    auto it = seat.parked.find(pickId);
    if (it == seat.parked.end()) return true;  // it went on by itself: try the accept again
    oldest = std::move(it->second);
    seat.parked.erase(it);
  }
  endConnection(oldest, true);
  return true;
}

void HttpServer::State::endConnection(const std::shared_ptr<Connection>& c, bool notify) {
  c->pending.reset();
  if (notify) {
    try {
      c->t->closeNotify();
    } catch (...) {
    }
  }
  c->close();
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  cv.notify_all();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opt = std::move(options);
}

HttpServer::~HttpServer() {
  shutdown(milliseconds(0));
}

void HttpServer::start() {
  State& st = *state_;
  if (st.started) throw Error("Der HTTP-Server läuft bereits");
  if (!st.handler) throw Error("HTTP-Server ohne Handler");
  st.loadTls();
  st.bind();
  st.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st.watchWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  auto addToWatch = [&](int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return ::epoll_ctl(st.epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (st.wakeFd < 0 || st.watchWakeFd < 0 || st.epollFd < 0 ||
      !addToWatch(st.wakeFd, kShutdownWatchId) || !addToWatch(st.watchWakeFd, kWakeWatchId)) {
    error_code ec;
    st.acceptor->close(ec);
    throw Error(fmt::format("HTTP-Server: {}", std::strerror(errno)));
  }
  st.clients->setAnswerLimits(st.opt.maxAnswerBytesPerClient, st.opt.maxAnswerBytes);
  st.poolLimit = poolSizeFor(usableCpus());
  if (st.opt.maxConnections > 0) st.poolLimit = std::min(st.poolLimit, st.opt.maxConnections);
  // One seat for each thread the pool may have; a seat's thread starts with its first
  // connection.
  st.seats = std::make_unique<State::Seat[]>(st.poolLimit);
  st.seatCount = st.poolLimit;
  st.stallSeen.resize(st.seatCount);
  for (size_t i = 0; i < st.seatCount; ++i) {
    State::Seat& seat = st.seats[i];
    seat.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    seat.readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto add = [&](int fd, uint64_t id) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      return ::epoll_ctl(seat.epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    if (seat.epfd < 0 || seat.readyFd < 0 || !add(st.wakeFd, kShutdownWatchId) ||
        !add(seat.readyFd, kReadyId)) {
      error_code ec;
      st.acceptor->close(ec);
      throw Error(fmt::format("HTTP-Server: {}", std::strerror(errno)));
    }
  }
  st.started = true;
  st.acceptThread = std::thread([&st] {
    try {
      st.acceptLoop();
    } catch (const std::exception& e) {
      logf("Server: {}", e.what());
    }
  });
  st.watchThread = std::thread([&st] {
    try {
      st.watchLoop();
    } catch (const std::exception& e) {
      logf("Server: {}", e.what());
    }
  });
}

std::string HttpServer::address() const {
  return state_->address;
}
uint16_t HttpServer::port() const {
  return state_->port;
}
bool HttpServer::tls() const {
  return state_->tlsContext.has_value();
}
size_t HttpServer::answerBytesWaiting() const {
  return state_->clients->answerBytes();
}

bool HttpServer::shutdown(milliseconds grace) {
  State& st = *state_;
  if (tServing == &st) {
    throw Error("Der HTTP-Server kann nicht aus einem seiner Handler beendet werden");
  }
  std::lock_guard guard(st.shutdownMu);
  if (!st.started) return true;
  if (!st.stopping.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st.wakeFd, &one, sizeof one);
  }
  {
    // Under the lock, so that no thread is between its look at `stopping` and its start.
    std::lock_guard lock(st.mu);
  }
  st.cv.notify_all();
  st.stopRequests();
  st.closeSpares();
  if (st.acceptThread.joinable()) st.acceptThread.join();
  if (st.watchThread.joinable()) st.watchThread.join();
  st.endParked();
  std::unique_lock lock(st.mu);
  auto allEnded = [&] { return st.conns.empty() && st.workers.empty() && st.starting == 0; };
  bool done = st.cv.wait_for(lock, grace, allEnded);
  if (!done) {
    for (const auto& c : st.conns) c->interrupt();
    // Reads and writes end at once now. A handler that watches neither its token nor its
    // connection holds this up; the owner's objects must outlive it, so there is no
    // giving up, only a word in the log.
    if (!st.cv.wait_for(lock, kCutOffPatience, allEnded)) {
      logf("http: Beenden wartet auf {} Handler, die trotz geschlossener Verbindung weiterlaufen",
           st.conns.size());
      st.cv.wait(lock, allEnded);
    }
  }
  std::thread last = std::move(st.lastEnded);
  lock.unlock();
  if (last.joinable()) last.join();
  return done;
}

}  // namespace pelkar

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
  c->close();
  writer.join();
  reader.join();
  ::close(fds[1]);
  return out;
}

}  // namespace pelkar
