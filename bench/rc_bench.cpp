// The helper's picture path: 200 active sessions, each posting a 150 KB picture per poll
// while one picture stream per session reads it, beside the same number of plain HTTP POST
// echoes of the same bytes on the same server in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/module.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "remote/hub/console.h"
#include "remote/hub/hub.h"
#include "remote/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr int kSessions = 200;
constexpr int kRounds = 5;
constexpr size_t kPicture = 150 * 1024;

// A blocking keep-alive connection to the bench server.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect");
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  void send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += size_t(n);
    }
  }
  // Reads until `marker` has arrived, then returns everything up to and including it.
  std::string until(std::string_view marker) {
    for (;;) {
      if (auto at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      fill();
    }
  }
  std::string take(size_t n) {
    while (buf_.size() < n) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // One answer with "Content-Length": its body. Any status but 200 throws, so that a refused
  // request ends its session's run instead of leaving the viewer waiting for a picture.
  std::string answer() {
    const std::string head = until("\r\n\r\n");
    if (head.find(" 200 ") == std::string::npos) throw std::runtime_error(head);
    const auto at = head.find("Content-Length: ");
    const size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return take(n);
  }

 private:
  void fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) throw std::runtime_error("read");
    buf_.append(tmp, size_t(n));
  }
  int fd_;
  std::string buf_;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: image/jpeg\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every session posts kRounds pictures, each only once its stream has passed on the one
// before, so that each picture really travels helper → hub → viewer.
double hubRun(App& app, int port, const std::string& picture) {
  rcHub& hub = rcHubOf(app);
  std::vector<std::pair<std::string, std::string>> ids;
  {
    std::lock_guard lock(hub.mu);
    for (int i = 0; i < kSessions; ++i) {
      auto s = std::make_shared<rcSession>();
      s->ID = "s" + std::to_string(i) + "-" + std::to_string(std::rand());
      s->Token = "token-" + s->ID;
      s->State = "active";
      s->TechID = "tech";
      ids.emplace_back(s->ID, s->Token);
      hub.add(std::move(s));
    }
  }
  std::atomic<int> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const auto& [sid, token] : ids) {
    threads.emplace_back([&, sid = sid, token = token] {
      try {
        Conn viewer(port), helper(port);
        viewer.send("GET /stream/" + sid + " HTTP/1.1\r\nHost: bench\r\n\r\n");
        const std::string head = viewer.until("\r\n\r\n");  // the answer's head
        if (head.find(" 200 ") == std::string::npos) throw std::runtime_error(head);
        auto part = [&viewer] {
          const std::string head = viewer.until("\r\n\r\n");
          const auto at = head.find("Content-Length: ");
          if (at == std::string::npos) throw std::runtime_error("Stream endet: " + head);
          const size_t n = std::stoul(head.substr(at + 16));
          std::string body = viewer.take(n);
          viewer.until("\r\n");
          return body;
        };
        part();  // the empty first part
        for (int k = 0; k < kRounds; ++k) {
          helper.send(post("/rc/s/" + sid + "/poll", picture, "X-RC-Token: " + token + "\r\n"));
          helper.answer();
          if (part().size() != picture.size()) ++failed;
        }
      } catch (const std::exception& e) {
        if (failed++ == 0) std::printf("  %s\n", e.what());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard lock(hub.mu);
    for (auto& [id, s] : hub.sessions) hub.end(*s, "Ende");
  }
  if (failed) std::printf("  %d Sitzungen mit Fehlern\n", failed.load());
  return secs;
}

// The same bytes as plain POST echoes: the server reads each body and writes it back.
double echoRun(int port, const std::string& picture) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&] {
      try {
        Conn c(port);
        for (int k = 0; k < kRounds; ++k) {
          c.send(post("/echo", picture));
          if (c.answer().size() != picture.size()) ++failed;
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) std::printf("  %d Echos mit Fehlern\n", failed.load());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const Module* modules[] = {&modelModule(), &serverModule(), &remoteModule()};
  initTables(modules);
  const std::string root = bench::scratchDir("rc");
  setenv("PELKAR_USER_KEY_FILE", (root + "/user/.user-key").c_str(), 1);
  App app(OpenStore(DataDir(root + "/daten", MasterKeys::fromEnvironment())), modules);

  auto mux = std::make_shared<ServeMux>();
  mux->handle("POST /rc/s/{sid}/poll",
              [&app](ResponseWriter& w, Request& r) { hRcPoll(app, w, r); });
  Perm tech;
  tech.UserID = "tech";
  mux->handle("GET /stream/{sid}",
              [&app, &tech](ResponseWriter& w, Request& r) { hRcStream(app, w, r, tech); });
  mux->handle("POST /echo", [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(kRcPollBody);
    const std::string& body = r.body();
    w.header().set("Content-Type", "image/jpeg");
    w.write(body);
  });
  HttpServerOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.maxConnections = 4 * kSessions;
  // Every session's helper and viewer come from loopback here, not from one client each.
  opt.maxConnectionsPerClient = 0;
  opt.maxRequestsPerClient = 0;
  HttpServer server([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, opt);
  server.start();
  const int port = server.port();

  std::mt19937 rng{7};
  std::string picture(kPicture, '\0');
  for (char& c : picture) c = char(rng());
  std::printf("remote-support benchmark: %d sessions x %d pictures of %zu KB\n", kSessions, kRounds,
              kPicture / 1024);
  double hub = 1e30, echo = 1e30;
  for (int run = 0; run < 3; ++run) {
    echo = std::min(echo, echoRun(port, picture));
    hub = std::min(hub, hubRun(app, port, picture));
  }
  std::printf("  hub (poll with picture, stream to the viewer): %8.1f ms\n", hub * 1e3);
  std::printf("  plain POST echo of the same bytes:             %8.1f ms\n", echo * 1e3);
  std::printf("  ratio %.2f (target <= 1.5)\n", hub / echo);
  server.shutdown(std::chrono::seconds(5));
  std::filesystem::remove_all(root);
  return 0;
}
