// The pool's scheduling. Each seat has a set of its own that holds its waiting connections
// and at most one thread at a time, which waits there, reads what arrives and serves it
// (poolLoop, worker). Waiting connections are parked in their seat's set or, with a request
// already read, queued for its thread (park, requeue); the acceptor ends the stays that ran
// out (sweep, reclaimIdle). A thread whose request runs long leaves the pool and its seat
// (release) and comes back when it ends (rejoin); its seat meanwhile gets a spare thread or
// a new one (fillSeat, spawn). Requests that compute long run in a lane of their own, with a
// bound and a queue (enterLane, leaveLane). Moving what waits in a seat whose thread is
// elsewhere to one whose thread waits for work (moveStalled) is here too: the watcher's
// thread runs it on its tick, but it decides over seats, their threads and the pool's
// budgets alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/http/pushed_answer.h"
#include "base/http/server_state.h"
#include "base/log.h"

namespace pelkar {

namespace http_internal {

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

thread_local constinit const void* tServing = nullptr;
thread_local constinit bool tSpareAfter = false;

uint64_t requestKind(std::string_view method, std::string_view target) {
  target = target.substr(0, target.find('?'));
  uint64_t h = 14695981039346656037ull;
  for (std::string_view part : {method, std::string_view(" "), target}) {
    for (unsigned char ch : part) h = (h ^ ch) * 1099511628211ull;
  }
  return h | 1;
}

}  // namespace http_internal

namespace {

// A pool thread that has just served keeps looking for the next request this long before
// it sleeps: on a busy server the next request of its connections is a client's round trip
// away, tens of microseconds over a local network, and waking a thread that sleeps (on a
// virtual machine, a halted processor) takes longer than that. The looks cost a system
// call each and end at the first report, so a server at rest pays them once per request.
constexpr std::chrono::microseconds kPoolLookFor{30};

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

// The kinds of request whose last one was long are kept in a table of this many places, each
// kind at its hash's: a kind that another one displaces is short again.
constexpr size_t kLongKinds = 1024;

// Whether thread `tid` of this process is asleep (waits for a lock, the disk or the network)
// rather than running or waiting for a processor, by the state the kernel shows for it; true
// when that cannot be read.
bool asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  // "tid (name) S ...": the name may hold anything, but the last parenthesis ends it.
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t end = stat.rfind(") ");
  return end == std::string_view::npos || end + 2 >= stat.size() || stat[end + 2] != 'R';
}

}  // namespace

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
  // A request that has used its processor budget leaves the pool for the lane, and one past
  // its short budget leaves when nobody can take what waits behind it: a spare or new thread
  // takes the seat.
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
        seen.asleep = false;
      } else if (used && *used - seen.processorAtSight >= kProcessorBudget) {
        // Its kind is long from now on, and it runs in the lane, past its bound if need be.
        vacated = releaseLocked(*c);
        if (vacated) {
          learnLong(c->kind);
          takeLanePlace(*c);
        }
      }
      // One that has computed for a while is a long one too. One that hardly ran since the
      // look first saw it slept (a lock, the disk) or waited for a processor on a busy
      // machine: it gives its seat up only when it was asleep on two looks in a row, as a
      // thread that took the seat would wait for a processor just the same.
      if (!vacated && waitedFor && c->servingSince <= since) {
        const bool computed = used && seen.running == c.get() &&
                              *used - seen.processorAtSight >= kProcessorBudget / 4;
        bool blocked = false;
        if (!computed) {
          const bool now = asleep(c->servingTid);
          blocked = now && seen.asleep;
          seen.asleep = now;
        }
        if (computed || blocked) vacated = releaseLocked(*c, computed);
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
  // A stream's pushers write beside the set: what it waits for, and until when, is read here
  // under the seat's lock, which a pusher that left bytes behind takes too (armStream).
  const PushedAnswer* stream = c->pending ? c->pending->stream.get() : nullptr;
  c->parkDeadline = stream ? stream->until() : deadline;
  c->parkedAt = since;
  // An answer still being written waits for room to write; its next request, if any has
  // come, waits behind it. A stream with nothing to write waits only for the hang-up.
  const uint32_t want =
      stream       ? (stream->wantsWrite() ? uint32_t{EPOLLOUT | EPOLLRDHUP} : uint32_t{EPOLLRDHUP})
      : c->pending ? (c->pending->shut ? uint32_t{EPOLLIN | EPOLLRDHUP} : uint32_t{EPOLLOUT})
                   : uint32_t{EPOLLIN | EPOLLRDHUP};
  if (!watchFor(*c, seat.epfd, want)) {
    c->inPoolSet = false;
    return false;
  }
  if (c->parkEntry) {
    c->parkEntry.key() = c->id;
    c->parkEntry.mapped() = c;
    seat.parked.insert(std::move(c->parkEntry));
  } else {
    seat.parked.emplace(c->id, c);
  }
  return true;
}

// A pusher of the stream kept with `c` left bytes for when the client reads (or ended it):
// the seat's set is to report room to write, by `until` at the latest. With the stream's
// lock held, so `c` lives. A connection not waiting in its seat is its holder's, who parks it
// again and looks at the stream then.
void HttpServer::State::armStream(Connection& c, Clock::time_point until) {
  size_t index;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    index = c.seat;
  }
  Seat& seat = seats[index];
  std::lock_guard lock(seat.mu);
  auto it = seat.parked.find(c.id);
  if (it == seat.parked.end() || it->second.get() != &c || !c.inPoolSet) return;
  watchFor(c, seat.epfd, EPOLLOUT | EPOLLRDHUP);
  c.parkDeadline = until;
}

// Has the seat's set `epfd` report `want` for `c`, adding its socket when it is not in the
// set yet; false when the set refuses. Under the seat's lock.
bool HttpServer::State::watchFor(Connection& c, int epfd, uint32_t want) {
  if (c.inPoolSet && c.pollEvents == want) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epfd, c.inPoolSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
  c.inPoolSet = true;
  c.poolSet = epfd;
  c.pollEvents = want;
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
            if (waitsLong(*c) && handOff(c)) break;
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
void HttpServer::State::worker(uint64_t id, SpareTurn turn) {
  tServing = this;
  for (;;) {
    // A connection handed over is served outside the pool; the thread may take a free seat
    // at the request's end.
    if (turn.job) turn.seat = serveHandedOff(std::exchange(turn.job, nullptr));
    if (turn.seat ? !poolLoop(*turn.seat) : !tSpareAfter) break;
    if (!tSpareAfter) break;
    auto next = awaitSeat();
    if (!next) break;
    turn = std::move(*next);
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
std::optional<HttpServer::State::SpareTurn> HttpServer::State::awaitSeat() {
  // The seat handed over wants its thread at once, also while long requests keep every
  // processor busy.
  setSchedulerSlice(0, kPoolSlice);
  Spare me;
  std::unique_lock lock(spareMu);
  if (sparesClosed || spares.size() >= kMostSpares || opt.spareThreadWait.count() <= 0) {
    return std::nullopt;
  }
  spares.push_back(&me);
  me.cv.wait_for(lock, opt.spareThreadWait,
                 [&] { return me.seat.has_value() || me.job || sparesClosed; });
  // A seat or connection handed over is taken even during shutdown: its thread hears the
  // stop there.
  if (!me.seat && !me.job) {
    std::erase(spares, &me);
    return std::nullopt;
  }
  return SpareTurn{me.seat, std::move(me.job)};
}

// Before its handler runs, a request of a route known to wait long (see waitsLong) goes to a
// spare thread, or a new one, which serves it outside the pool as one that left for a long
// request: the seat's thread stays and serves on. Handing the seat over instead, once the
// handler says it waits, left the seat without a thread until the spare ran, and the pool's
// seats passed from thread to thread with every such request: each with caches and an
// allocator's arena of its own that the requests it served next found cold. False when the
// cap leaves no room or no thread can be had; the caller serves the request itself then.
bool HttpServer::State::handOff(const std::shared_ptr<Connection>& c) {
  if (opt.maxConnections != 0 && poolThreads + outOfPool + 1 > opt.maxConnections) return false;
  {
    // Out of the seat's set meanwhile, like the connection of any thread that left the pool,
    // so that the seat's thread hears nothing of it.
    std::lock_guard lock(c->mu);
    c->handedOff = true;
    if (!c->closed) c->leavePoolSet();
  }
  ++outOfPool;
  if (handToSpare(SpareTurn{std::nullopt, c}) || spawn(SpareTurn{std::nullopt, c})) return true;
  --outOfPool;
  std::lock_guard lock(c->mu);
  c->handedOff = false;
  return false;
}

// Whether the request that `c` holds, whose header is complete, falls under a route whose
// last request waited. Its request line is read for it, as the parser has not run yet; an
// absolute or unusual target is served in the pool, as before.
bool HttpServer::State::waitsLong(const Connection& c) const {
  const size_t routes = routeCount.load(std::memory_order_acquire);
  if (routes == 0) return false;
  std::string_view line(static_cast<const char*>(c.buf.data().data()), c.buf.size());
  line = line.substr(0, line.find('\n'));
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (!target.starts_with('/')) return false;
  const std::string_view path = target.substr(0, target.find('?'));
  for (size_t i = 0; i < routes; ++i) {
    const WaitingRoute& r = *waitingRoutes[i];
    if (r.waits.load(std::memory_order_relaxed) && r.test.matches(method, path)) return true;
  }
  return false;
}

// After a handler of `pattern` that waited, or that was handed off and did not wait.
void HttpServer::State::learnWaiting(std::string_view pattern, bool waited) {
  if (!pooled()) return;
  const size_t routes = routeCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < routes; ++i) {
    if (waitingRoutes[i]->test.pattern() == pattern) {
      waitingRoutes[i]->waits.store(waited, std::memory_order_relaxed);
      return;
    }
  }
  if (!waited) return;
  std::lock_guard lock(routesMu);
  const size_t now = routeCount.load(std::memory_order_relaxed);
  for (size_t i = routes; i < now; ++i) {
    if (waitingRoutes[i]->test.pattern() == pattern) return;
  }
  if (now == kWaitingRoutes) return;
  try {
    waitingRoutes[now] = std::make_unique<WaitingRoute>(RouteTest(pattern));
  } catch (const std::exception&) {
    return;  // not a pattern the router takes: its requests stay in the pool
  }
  routeCount.store(now + 1, std::memory_order_release);
}

// Serves a connection handed over; the seat the thread took at the request's end, if any.
std::optional<size_t> HttpServer::State::serveHandedOff(const std::shared_ptr<Connection>& c) {
  setSchedulerSlice(0, std::chrono::microseconds(0));
  PoolSeat mine{c->seat, false};
  tSpareAfter = true;
  const bool inPool = serveReady(c, &mine);
  bool begun;
  {
    std::lock_guard lock(c->mu);
    begun = !std::exchange(c->handedOff, false);
  }
  // A shutdown that began before the request did leaves it unserved and the thread outside.
  if (!begun) {
    --outOfPool;
    return std::nullopt;
  }
  if (inPool && mine.moved) return mine.index;
  return std::nullopt;
}

// Gives a seat counted in and taken, or a connection handed over, to the spare that began
// waiting last, if any.
bool HttpServer::State::handToSpare(SpareTurn turn) {
  std::lock_guard lock(spareMu);
  if (spares.empty()) return false;
  Spare* s = spares.back();
  spares.pop_back();
  s->seat = turn.seat;
  s->job = std::move(turn.job);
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
bool HttpServer::State::spawn(SpareTurn turn) {
  // A seat counted in for the thread is given up when it cannot start; a connection handed
  // over goes back to its caller.
  auto giveUp = [&] {
    if (!turn.seat) return;
    seats[*turn.seat].taken = false;
    --poolThreads;
  };
  uint64_t id;
  {
    std::lock_guard lock(mu);
    // Under the lock, so that shutdown either sees this start counted or this sees it began.
    if (stopping) {
      giveUp();
      return false;
    }
    id = nextWorker++;
    ++starting;
  }
  std::thread t;
  try {
    t = std::thread([this, id, turn] { worker(id, turn); });
  } catch (const std::exception& e) {
    giveUp();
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
  return handToSpare(SpareTurn{seat, nullptr}) || spawn(SpareTurn{seat, nullptr});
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
  // What waits (for the client, or as the handler says) leaves the lane as well: its places
  // are for requests that compute, and clients that do not read must not hold them.
  leaveLane(c);
  size_t seat;
  {
    std::lock_guard lock(c.mu);
    seat = c.seat;
    if (!releaseLocked(c)) return;
  }
  refill(seat);
}

// The lane of long requests, with the pool: at most opt.longRequestsAtOnce places, by default
// two for each seat. One for each left processors idle beside heavy views: a writer waiting
// for the store holds every reader up, and with one place for each processor all of them
// waited at once (the views' rate fell by a third beside a small POST every few
// milliseconds), while twice that kept it and cost short requests nothing measurable.
void HttpServer::State::startLane() {
  laneBound = opt.longRequestsAtOnce > 0 ? opt.longRequestsAtOnce : 2 * poolLimit;
  longKinds = std::make_unique<std::atomic<uint64_t>[]>(kLongKinds);
}

bool HttpServer::State::knownLong(uint64_t kind) const {
  return longKinds && longKinds[kind % kLongKinds].load(std::memory_order_relaxed) == kind;
}

void HttpServer::State::learnLong(uint64_t kind) {
  if (longKinds) longKinds[kind % kLongKinds].store(kind, std::memory_order_relaxed);
}

// A request that has computed for its budget in the pool takes a place in the lane at once,
// beyond the bound if need be: it runs already, and nothing tells where it would hold no lock
// to wait at. Under c.mu.
void HttpServer::State::takeLanePlace(Connection& c) {
  if (c.inLane) return;
  c.inLane = true;
  std::lock_guard lock(laneMu);
  ++laneRunning;
}

// Before the handler of a pool thread's request: one of a long kind gives its seat up and
// waits for a place in the lane, in the order of arrival, holding nothing but its thread.
// A request asked to stop meanwhile (shutdown, a client that hung up) goes on at once, past
// the bound, and its handler hears the stop.
void HttpServer::State::enterLane(Connection& c, uint64_t kind, const PoolSeat* seat,
                                  const std::stop_token& stop) {
  if (!seat || !pooled() || !knownLong(kind)) return;
  // Gives up as well a place that the look gave it meanwhile, for computing in the pool:
  // once it has left the pool, the look leaves it alone.
  release(c);
  LaneWaiter me;
  {
    // Made outside the lock: a stop already requested runs it at once, here.
    std::stop_callback wake(stop, [&] {
      std::lock_guard lock(laneMu);
      me.cv.notify_one();
    });
    std::unique_lock lock(laneMu);
    if (laneRunning < laneBound && laneQueue.empty()) {
      ++laneRunning;
    } else {
      laneQueue.push_back(&me);
      me.cv.wait(lock, [&] { return me.admitted || stop.stop_requested(); });
      if (!me.admitted) {
        std::erase(laneQueue, &me);
        ++laneRunning;
      }
    }
  }
  {
    std::lock_guard lock(c.mu);
    c.inLane = true;
  }
  c.laneStart = processorTime(c.servingClock);
}

// After the handler: a request that waited for its place as one of a long kind and used less
// than the budget makes its kind short again; the place goes to the next.
void HttpServer::State::laneDone(Connection& c, uint64_t kind) {
  if (auto start = std::exchange(c.laneStart, std::nullopt)) {
    auto used = processorTime(c.servingClock);
    if (used && *used < *start + kProcessorBudget && longKinds) {
      longKinds[kind % kLongKinds].compare_exchange_strong(kind, 0);
    }
  }
  leaveLane(c);
}

// Gives the request's place in the lane, if it holds one, to the first that waits, as long
// as the lane is within its bound.
void HttpServer::State::leaveLane(Connection& c) {
  {
    std::lock_guard lock(c.mu);
    if (!c.inLane) return;
    c.inLane = false;
  }
  std::lock_guard lock(laneMu);
  if (!laneQueue.empty() && laneRunning <= laneBound) {
    LaneWaiter* next = laneQueue.front();
    laneQueue.pop_front();
    next->admitted = true;
    next->cv.notify_one();
  } else {
    --laneRunning;
  }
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
  // Shutdown still writes a kept answer, within its grace; a stream ends after the piece it
  // is writing.
  if (notify && c->pending && stopping) {
    if (c->pending->stream) c->pending->stream->end();
    if (drainLater(c)) return;
  }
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

}  // namespace pelkar
