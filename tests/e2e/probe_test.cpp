// `pelkar server` fed bytes no ordinary client sends: framing two readers could take
// differently, oversized fields and bodies, paths that would redirect to another host and
// dates outside what a clock holds. Each probe names the status it must get and whether
// the server must close the connection after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connectTo(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

struct Outcome {
  std::string raw;      // everything the server sent
  bool closed = false;  // the server ended the connection
  int status() const { return raw.size() >= 12 ? std::atoi(raw.c_str() + 9) : 0; }
  std::string header(const std::string& name) const {
    size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    size_t from = at + name.size() + 4;
    return raw.substr(from, raw.find("\r\n", from) - from);
  }
  int answers() const {
    int n = 0;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
         at = raw.find("HTTP/1.1 ", at + 1)) {
      ++n;
    }
    return n;
  }
};

// The longest wait for what the server has to do; only a fault reaches it.
constexpr std::chrono::milliseconds kPatience = 60s;

// Sends `request` (a failed send is a closed connection, not an error: the server may stop
// reading an oversized request), then reads until `answers` answers have come and the server
// closes, or, unless `untilClosed`, until it then stays silent for `quiet`.
Outcome probe(const std::string& hostPort, const std::string& request, int answers = 1,
              bool untilClosed = false, std::chrono::milliseconds quiet = 1500ms) {
  int fd = connectTo(hostPort);
  std::string_view rest = request;
  Outcome out;
  char buf[65536];
  while (!rest.empty()) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) break;
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  while (!out.closed) {
    const auto wait = untilClosed || out.answers() < answers ? kPatience : quiet;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The resident set of a process in bytes.
size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
  }
  return 0;
}

class ProbeTest : public ::testing::Test {
 protected:
  PelkarEnv env_;
  ServerProcess server_{env_};
};

const std::string kNext = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ProbeTest, ProbesGetTheirStatusAndCloseWhereTheyMust) {
  const std::string bigField(70000, 'a');
  std::string manyRanges = "bytes=0-0";
  for (int i = 1; i < 100000; ++i) manyRanges += "," + std::to_string(i) + "-" + std::to_string(i);
  const std::string longExtension = "1;" + std::string(2u << 20, 'e') + "\r\nx\r\n0\r\n\r\n";
  std::string bigTrailer = "1\r\nx\r\n0\r\n";
  while (bigTrailer.size() < (2u << 20)) bigTrailer += "X-Trailer: abcdefghijklmnop\r\n";
  bigTrailer += "\r\n";
  const std::string chunkedPost =
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;
    std::string location = {};
  };
  const Case cases[] = {
      // What a front proxy may read as a body the server must not read as the next request.
      {"gzip coding",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kNext, 501, true},
      {"identity coding",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + kNext, 501,
       true},
      {"xchunked",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + kNext, 501,
       true},
      {"chunked then identity",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kNext,
       501, true},
      {"two codings fields",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           kNext,
       400, true},
      {"length list",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc" + kNext, 400, true},
      {"two hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
      {"unknown expectation", "GET /healthz HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417,
       true},
      // Redirects stay on this host.
      {"backslash host", "GET //\\evil.example/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, false,
       "/%5Cevil.example/"},
      {"dot then backslash", "GET /./\\x HTTP/1.1\r\nHost: x\r\n\r\n", 301, false, "/%5Cx"},
      // Oversized parts of a request are answered, not dropped silently.
      {"field of 70000 bytes",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + bigField + "\r\n\r\n", 431, true},
      {"100000 ranges", "GET /healthz HTTP/1.1\r\nHost: x\r\nRange: " + manyRanges + "\r\n\r\n",
       431, true},
      {"headers over 1 MiB",
       "GET /healthz HTTP/1.1\r\nHost: x\r\n" +
           [&] {
             std::string h;
             for (int i = 0; i < 40; ++i)
               h += "X-" + std::to_string(i) + ": " + bigField.substr(0, 30000) + "\r\n";
             return h;
           }() +
           "\r\n",
       431, true},
      {"chunk extension of 2 MiB", chunkedPost + longExtension, 400, true},
      {"trailer of 2 MiB", chunkedPost + bigTrailer, 431, true},
      {"small extension and trailer",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1;a=b\r\nx\r\n0\r\nX-T: 1\r\n\r\n" +
           kNext,
       405, false},
      // Dates on either side of what the clock holds compare as the dates they are.
      {"modified since 4046",
       "HEAD /download/agent HTTP/1.1\r\nHost: x\r\n"
       "If-Modified-Since: Wed, 15 Nov 4046 22:13:20 GMT\r\n\r\n",
       304, false},
      {"modified since 2263",
       "HEAD /download/agent HTTP/1.1\r\nHost: x\r\n"
       "If-Modified-Since: Mon, 01 Jan 2263 00:00:00 GMT\r\n\r\n",
       304, false},
      {"modified since 1600",
       "HEAD /download/agent HTTP/1.1\r\nHost: x\r\n"
       "If-Modified-Since: Sat, 01 Jan 1600 00:00:00 GMT\r\n\r\n",
       200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = probe(server_.address(), c.request, 1, c.closes);
    EXPECT_EQ(out.status(), c.status) << out.raw.substr(0, 300);
    EXPECT_EQ(out.closed, c.closes);
    if (c.closes) {
      EXPECT_EQ(out.answers(), 1);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(out.header("Location"), c.location);
    }
  }
  // The pipelined request after a refused one was never served; after an accepted body it was.
  Outcome served = probe(server_.address(), cases[15].request, 2);
  EXPECT_EQ(served.answers(), 2);
}

TEST_F(ProbeTest, EndlessChunkExtensionDoesNotGrowTheServer) {
  const pid_t pid = server_.pid();
  const size_t before = residentBytes(pid);
  std::atomic<size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      size_t now = residentBytes(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  int fd = connectTo(server_.address());
  std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string slab(1u << 20, 'e');
  size_t sent = 0;
  std::string answer;
  auto until = Clock::now() + kPatience;
  // 512 MiB of extension unless the server answers and closes first.
  while (sent < (512u << 20) && Clock::now() < until) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    ssize_t n = ::send(fd, slab.data(), slab.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  sampling = false;
  sampler.join();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  EXPECT_LT(sent, size_t{64} << 20);
  EXPECT_LT(peak - before, size_t{48} << 20) << "before " << before << ", peak " << peak;
  // A coarse ceiling only: the sanitizer build's resident size at start (about 200 MB, most of
  // it the mapped program) grows with the code the program links; the growth above is what
  // this attack must not cause.
  EXPECT_LT(peak, size_t{320} << 20) << "before " << before;
  EXPECT_EQ(server_.get("/healthz").status, 200);
}

}  // namespace
}  // namespace pelkar::testing
