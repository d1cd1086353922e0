// The hang-up watcher: one thread for the whole server that hears a client hang up while its
// handler runs and requests the stop of that request (watchLoop, watchRound, checkPeer). It
// also keeps the pool's clock for what a busy seat holds up: on its tick it runs the pool's
// look for stalled seats (moveStalled, in pool.cpp) and sends requests that ran past
// leavePoolAfter out of the pool.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/http/server_state.h"
#include "base/log.h"

namespace pelkar {

namespace {

// While requests keep beginning, the watcher looks for those still running once per tick
// instead of on every request: requests shorter than that cost it nothing, and a long one
// is watched from at most a tick after its start.
constexpr milliseconds kWatchTick{100};

// While requests run, the hang-up watcher looks this often for connections whose request
// has arrived in a seat whose thread is elsewhere (a handler, or descheduled by a busy
// machine): one still waiting on the next look moves to a seat whose thread waits for work.
constexpr milliseconds kStallTick{1};

}  // namespace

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

}  // namespace pelkar
