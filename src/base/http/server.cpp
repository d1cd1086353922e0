// The server's lifecycle: its TLS context and listener (loadTls, bind), the acceptor that
// hands each new connection to a seat of the pool and keeps the clock of the waiting ones
// (acceptLoop), start and shutdown, which lets the answers kept for slow readers finish within
// its grace (drainKept). Its contract is in server.h; the parts it runs are listed
// in server_state.h.

#include "base/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>

#include "base/error.h"
#include "base/http/server_state.h"
#include "base/log.h"
#include "base/net.h"

namespace pelkar {

namespace {

// How often the acceptor looks for connections whose wait ran out.
constexpr milliseconds kSweepTick{50};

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

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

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

void HttpServer::State::stopRequests() {
  std::vector<std::stop_source> running;
  {
    std::lock_guard lock(mu);
    for (const auto& c : conns) running.push_back(c->currentRequest());
  }
  for (auto& stop : running) stop.request_stop();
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
  st.startLane();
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

// Takes over, during shutdown, a connection whose kept answer is still being written, so that
// a client that reads within the grace gets all of it; false when the writer is gone.
bool HttpServer::State::drainLater(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(c->mu);
    if (c->closed) return false;
    c->leavePoolSet();
  }
  {
    std::lock_guard lock(keptMu);
    if (!keptOpen) return false;
    keptHanded.push_back(c);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(keptWakeFd, &one, sizeof one);
  return true;
}

// Writes the kept answers handed over by drainLater as their clients read, and ends each
// connection once its answer is out, its client gone or its write limit passed. Shutdown cuts
// whatever is left at the end of its grace, which ends those too.
void HttpServer::State::drainKept() {
  std::vector<std::shared_ptr<Connection>> mine;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(keptMu);
      for (auto& c : keptHanded) mine.push_back(std::move(c));
      keptHanded.clear();
      if (!keptOpen && mine.empty()) return;
    }
    const auto now = Clock::now();
    auto next = kNever;
    std::erase_if(mine, [&](const std::shared_ptr<Connection>& c) {
      Pump p = writeKept(*c);
      if (p == Pump::wait && c->pending->until() > now) {
        next = earlier(next, c->pending->until());
        return false;
      }
      if (p == Pump::ready) endSending(*c);
      endConnection(c, false);
      return true;
    });
    fds.assign(1, pollfd{keptWakeFd, POLLIN, 0});
    for (const auto& c : mine) {
      fds.push_back(pollfd{c->fd, static_cast<short>(c->pending->shut ? POLLIN : POLLOUT), 0});
    }
    int timeout = -1;
    if (next != kNever) {
      auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) > 0 && fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(keptWakeFd, &count, sizeof count);
    }
  }
}

bool HttpServer::shutdown(milliseconds grace) {
  State& st = *state_;
  if (tServing == &st) {
    throw Error("Der HTTP-Server kann nicht aus einem seiner Handler beendet werden");
  }
  std::lock_guard guard(st.shutdownMu);
  if (!st.started) return true;
  // Answers kept for clients that read slowly are finished requests: they get the grace too.
  if (!st.stopping && st.pooled()) {
    st.keptWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st.keptWakeFd >= 0) {
      std::lock_guard kept(st.keptMu);
      try {
        st.keptOpen = true;
        st.keptThread = std::thread([&st] { st.drainKept(); });
      } catch (const std::system_error& e) {
        st.keptOpen = false;
        logf("http: Kein Thread für die Antworten an langsame Leser: {}", e.what());
      }
    }
  }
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
  if (st.keptThread.joinable()) {
    {
      std::lock_guard kept(st.keptMu);
      st.keptOpen = false;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st.keptWakeFd, &one, sizeof one);
    st.keptThread.join();
  }
  return done;
}

}  // namespace pelkar
