#pragma once
// Internal to the HTTP server: what its files share. The server's one HttpServer::State, the
// accepted Connection, what a request's writer may ask of the pool (PoolControl), and the
// numbers the pool and the watcher agree on. Nothing outside src/base/http includes it; the
// server's own contract is in server.h.
//
// The server's jobs, one file each, all over this State:
// - server.cpp: the lifecycle (loadTls, bind, start, shutdown, with the writer of the answers
//   kept for slow readers that shutdown lets finish: drainKept) and the acceptor (acceptLoop),
//   which also keeps the clock of the waiting connections (sweep) and hands each new one to
//   a seat of the pool.
// - transport.h/.cpp: the socket with deadlines, plain TCP and TLS over it.
// - serve.cpp: one HTTP/1.1 exchange after another on a connection: reading what has arrived
//   without waiting (pump, the body read ahead), the request's body, its writer, protocol
//   errors and the linger before a close (serveReady).
// - read_ahead.h/.cpp: which bodies are read ahead of the handler, and where a chunked one
//   ends.
// - pool.cpp: the pool's scheduling: the seats, their threads (poolLoop, worker), waiting
//   connections (park, requeue), threads that leave and rejoin the pool, the spares, the
//   lane of long requests (enterLane), and moving what waits in a stalled seat
//   (moveStalled), which the watcher's thread runs on its tick but which decides over
//   seats, their threads and the pool's rules alone.
// - hangup_watch.cpp: the watcher thread (watchLoop) that hears a client hang up while its
//   handler runs, and times the pool's look for stalled seats and long requests.
// - hijack.h/.cpp: a connection a handler took over.
// - client_table.h/.cpp: what each client holds of the server.
// - exchange.cpp: one connection served in-process, without a listener (exchange.h).
//
// Threads and locks: `mu` guards the registry of connections and of threads (conns, workers,
// lastEnded, starting); a seat's `mu` guards what waits in it (parked, ready, serving); a
// connection's `mu` guards its request's state (see Connection). A connection taken out of
// its seat's set or queue belongs to the thread that took it until it waits again.

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "base/http/client_table.h"
#include "base/http/mux.h"
#include "base/http/read_ahead.h"
#include "base/http/server.h"
#include "base/http/transport.h"

namespace pelkar {

namespace http_internal {

// The disconnect watcher's set reports these numbers for its two wake-up descriptors;
// sockets are registered with numbers from kFirstWatchId on. A pool thread's set reports the
// stop signal as kShutdownWatchId, its queue of handed-back connections as kReadyId and a
// connection by its number, from kFirstWatchId on.
inline constexpr uint64_t kShutdownWatchId = 0, kWakeWatchId = 1, kFirstWatchId = 2;
inline constexpr uint64_t kReadyId = 1;

// How many reports a pool thread takes from its set at once.
inline constexpr int kPoolBatch = 32;

// Asks the scheduler to run thread `tid` (0: the calling one) in turns of `slice` (0: its
// default), at the priority it has. A thread with a shorter turn than the one running takes
// the processor when it wakes, instead of waiting until that one's turn ends (some
// milliseconds when every processor is busy). Best effort: an older kernel ignores it.
void setSchedulerSlice(pid_t tid, std::chrono::microseconds slice);

// The threads of the pool and the hang-up watcher, which moves what waits, run in turns of
// this length, those that left the pool in the default ones: a request arriving at a seat
// whose thread waits then gets a processor at once even when long requests keep all of them
// busy.
inline constexpr std::chrono::microseconds kPoolSlice{100};

// The kind of a request for the lane of long requests: its method and path without the
// query, as a hash that is never 0.
uint64_t requestKind(std::string_view method, std::string_view target);

inline std::optional<uint64_t> parseLength(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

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
  // Also under mu: the request was handed to a thread outside the pool before it began
  // (HttpServer::State::handOff), which serves it as one that left for a long request.
  bool handedOff = false;
  Clock::time_point servingSince{};
  // Also under mu: the kind of the request being served (requestKind), and whether it holds
  // a place in the lane of long requests (HttpServer::State::enterLane).
  uint64_t kind = 0;
  bool inLane = false;
  // The serving thread alone: its processor time when the request got its place in the lane
  // before its handler ran, to tell whether its kind is still long once the handler is done.
  std::optional<std::chrono::nanoseconds> laneStart;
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
  // the part of its body read ahead (see HttpServer::State::requestComplete); 0 before. For a
  // chunked body, the header's length until its framing says where the body ends.
  size_t complete = 0;
  // While a chunked body is read ahead: its framing so far.
  std::unique_ptr<ChunkedAhead> chunked;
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

// The server whose connection thread this is, so that a handler calling its own server's
// shutdown fails instead of waiting for itself.
extern thread_local constinit const void* tServing;

// Whether the request the thread served last had left the pool as a long one.
extern thread_local constinit bool tSpareAfter;

}  // namespace http_internal

// The server's files use these names unqualified, as the State below does.
using namespace http_internal;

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
  // A spare is handed either a seat or a connection whose request it serves outside the
  // pool (handOff).
  struct Spare {
    std::condition_variable cv;
    std::optional<size_t> seat;
    std::shared_ptr<Connection> job;
  };
  struct SpareTurn {
    std::optional<size_t> seat;
    std::shared_ptr<Connection> job;
  };
  std::mutex spareMu;
  std::vector<Spare*> spares;
  bool sparesClosed = false;
  size_t poolLimit = 0;
  // The lane of long requests (enterLane): at most laneBound of them run at once outside the
  // pool, the rest wait in laneQueue in their order of arrival; under laneMu. `longKinds`
  // holds the kinds whose last request was long, each at its hash's place, kLongKinds of them
  // (pool.cpp); none without a pool.
  struct LaneWaiter {
    std::condition_variable cv;
    bool admitted = false;
  };
  std::mutex laneMu;
  size_t laneBound = 0;
  size_t laneRunning = 0;
  std::deque<LaneWaiter*> laneQueue;
  std::unique_ptr<std::atomic<uint64_t>[]> longKinds;
  // The routes whose handlers waited (learnWaiting), by their pattern: their requests go to
  // a thread outside the pool before they begin (waitsLong, handOff). At most kWaitingRoutes,
  // kept until the server ends; written under routesMu, the first routeCount of them read
  // without a lock; each one's `waits` says whether its last request waited.
  struct WaitingRoute {
    explicit WaitingRoute(RouteTest t) : test(std::move(t)) {}
    RouteTest test;
    std::atomic<bool> waits{true};
  };
  static constexpr size_t kWaitingRoutes = 32;
  std::mutex routesMu;
  std::unique_ptr<WaitingRoute> waitingRoutes[kWaitingRoutes];
  std::atomic<size_t> routeCount{0};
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
  // Shutdown's writer of the answers kept with their connections (drainKept), on a thread of
  // its own while shutdown lasts: the connections handed to it (under keptMu, with whether
  // it takes any, keptOpen) and the descriptor that wakes it.
  std::mutex keptMu;
  std::vector<std::shared_ptr<Connection>> keptHanded;
  bool keptOpen = false;
  int keptWakeFd = -1;
  std::thread keptThread;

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
    // Whether its thread was asleep on the last look that asked.
    bool asleep = false;
  };
  std::vector<StallSeen> stallSeen;
  size_t nextHelper = 0;

  ~State() {
    for (int fd : {wakeFd, watchWakeFd, epollFd, keptWakeFd}) {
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
  void takeIn(Connection& c, const char* data, size_t n);
  size_t mostUnread() const;
  Pump writeKept(Connection& c);
  Pump writeStream(Connection& c);
  static void endSending(Connection& c);
  void armStream(Connection& c, Clock::time_point until);
  static bool watchFor(Connection& c, int epfd, uint32_t want);
  bool drainLater(const std::shared_ptr<Connection>& c);
  void drainKept();
  Clock::time_point waitDeadline(const Connection& c) const;
  bool waitInPlace(Connection& c);
  void park(const std::shared_ptr<Connection>& c);
  bool parkIn(const std::shared_ptr<Connection>& c, Clock::time_point deadline,
              Clock::time_point since);
  void requeue(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Connection> takeReady(Seat& seat);
  void worker(uint64_t id, SpareTurn turn);
  bool poolLoop(size_t seat);
  std::optional<SpareTurn> awaitSeat();
  bool handToSpare(SpareTurn turn);
  void closeSpares();
  bool spawn(SpareTurn turn);
  bool waitsLong(const Connection& c) const;
  void learnWaiting(std::string_view pattern, bool waited);
  bool handOff(const std::shared_ptr<Connection>& c);
  std::optional<size_t> serveHandedOff(const std::shared_ptr<Connection>& c);
  bool reserve();
  size_t takeSeat(size_t preferred);
  bool fillSeat(size_t seat);
  void refill(size_t seat);
  size_t seatFor();
  bool rejoin(Connection& c, PoolSeat* seat);
  bool releaseLocked(Connection& c, bool longRequest = true);
  void release(Connection& c) override;
  void startLane();
  bool knownLong(uint64_t kind) const;
  void learnLong(uint64_t kind);
  void takeLanePlace(Connection& c);
  void enterLane(Connection& c, uint64_t kind, const PoolSeat* seat, const std::stop_token& stop);
  void laneDone(Connection& c, uint64_t kind);
  void leaveLane(Connection& c);
  void endParked();
  void sweep(Clock::time_point now);
  bool reclaimIdle();
  void endConnection(const std::shared_ptr<Connection>& c, bool notify);
  bool serveReady(const std::shared_ptr<Connection>& c, PoolSeat* seat = nullptr);
  bool sendProtocolError(Connection& c, int status, std::string_view message);
  bool isTrustedProxy(const asio::ip::address& a) const;
  std::string clientOf(const Connection& c, const Headers& headers) const;
  // How long a request waits for its client to read answers it left waiting: as long as
  // one of those writes may stall, after which it ends and makes room.
  milliseconds roomPatience() const {
    if (opt.writeStallTimeout.count() > 0) return opt.writeStallTimeout;
    return opt.writeTimeout.count() > 0 ? opt.writeTimeout : std::chrono::minutes(2);
  }
  void linger(Connection& c, Clock::time_point until, int interrupt);
  bool lingerWaiting(Connection& c, std::string answer, Clock::time_point until);
  Pump lingerOn(Connection& c);
};

}  // namespace pelkar
