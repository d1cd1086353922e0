#include "base/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "base/http/files.h"
#include "base/http/mux.h"
#include "base/http/read_ahead.h"
#include "base/net.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::eventually;

// The longest wait for something that has to happen: only a fault reaches it.
constexpr milliseconds kPatience = 60s;

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
  std::vector<size_t> chunkSizes;  // as framed, the last one 0
};

// A minimal HTTP/1.1 client over one connection, plain or TLS, so that the tests see the
// exact bytes the server sends. Every wait gives up after a minute, so a broken server fails
// a test instead of hanging it, while a busy machine's slowness never does.
class Client {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.x), in host order.
  // `receiveBuffer`: the socket's receive buffer (SO_RCVBUF), for a client that takes little
  // at a time; 0 keeps the system's.
  explicit Client(uint16_t port, SSL_CTX* tls = nullptr, in_addr_t from = INADDR_ANY,
                  int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (from != INADDR_ANY) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        SSL_free(ssl_);
        ::close(fd_);
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  Response get(std::string_view path, std::string_view extra = "") {
    send(fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra));
    return read();
  }

  // One response; `head` when it answers a HEAD request.
  Response read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) need();
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Response r;
    size_t lineEnd = block.find("\r\n");
    std::string status = block.substr(0, lineEnd);
    if (status.rfind("HTTP/1.1 ", 0) != 0) throw std::runtime_error("bad status line: " + status);
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? block.size() : lineEnd + 2;
    while (pos < block.size()) {
      size_t e = block.find("\r\n", pos);
      if (e == std::string::npos) e = block.size();
      std::string line = block.substr(pos, e - pos);
      size_t colon = line.find(':');
      r.headers.add(line.substr(0, colon), line.substr(colon + 2));
      pos = e + 2;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) need();
        size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        while (buf_.size() < e + 2 + size + 2) need();
        r.body += buf_.substr(e + 2, size);
        r.chunkSizes.push_back(size);
        buf_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (r.headers.has("Content-Length")) {
      size_t size = std::stoul(r.headers.get("Content-Length"));
      while (buf_.size() < size) need();
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      while (fill(kPatience) > 0) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Waits until `text` has arrived, consuming nothing.
  void waitFor(std::string_view text) {
    while (buf_.find(text) == std::string::npos) need();
  }

  // Raw bytes, for a connection a handler took over.
  std::string readExactly(size_t n) {
    while (buf_.size() < n) need();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Ends the connection from this side: with a FIN, or with `reset` an RST.
  void hangUp(bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
  // Closes the sending side only; answers still arrive.
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // True when the server ends the connection within `limit` without sending anything.
  bool closedWithin(milliseconds limit) { return fill(limit) == 0 && eof_; }
  // True when nothing arrives within `limit` and the connection stays open.
  bool silentFor(milliseconds limit) { return fill(limit) == 0 && !eof_; }

 private:
  void need() {
    if (fill(kPatience) == 0) throw std::runtime_error(eof_ ? "connection closed" : "timed out");
  }

  // Reads what arrives within `limit`; 0 on time-out or at the end (then eof_ is set).
  size_t fill(milliseconds limit) {
    if (eof_) return 0;
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
    }
    char tmp[65536];
    ssize_t n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return 0;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  bool eof_ = false;
};

bool canConnect(uint16_t port) {
  try {
    Client c(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Lets a test hold a handler inside its request until it says so.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;

  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 2 * kPatience, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// 127.0.0.`last`, in host order, for Client's `from`.
in_addr_t loopbackHost(int last) {
  return (in_addr_t{127} << 24) | static_cast<in_addr_t>(last);
}

HttpServerOptions loopback() {
  HttpServerOptions o;
  o.listen = "127.0.0.1:0";
  return o;
}

void echo(ResponseWriter& w, Request& r) {
  w.write(fmt::format("{} {} q={} body={} tls={} from={}", r.method(), r.path(), r.query("q"),
                      r.body(), r.tls() ? 1 : 0, r.remoteAddr().substr(0, 10)));
}

TEST(HttpServer, KeepAliveServesRequestsInTurnOnOneConnection) {
  HttpServer server(echo, loopback());
  server.start();
  Client c(server.port());

  Response r = c.get("/a%20b?q=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /a b q=1 body= tls=0 from=127.0.0.1:");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(parseHttpDate(r.headers.get("Date")).has_value());
  EXPECT_FALSE(r.headers.has("Connection"));

  // HEAD: the length of the GET answer, but no body; the next answer on the connection
  // parses only if none was sent.
  c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
  Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"),
            std::to_string(std::string("HEAD /x q= body= tls=0 from=127.0.0.1:").size()));

  // Two pipelined requests, the first with a body.
  c.send(
      "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "POST /p q= body=hello tls=0 from=127.0.0.1:");
  EXPECT_EQ(c.read().body, "GET /second q= body= tls=0 from=127.0.0.1:");

  // A chunked request body.
  c.send(
      "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "PUT /c q= body=abcde tls=0 from=127.0.0.1:");

  // The client asks to close.
  Response last = c.get("/bye", "Connection: close\r\n");
  EXPECT_EQ(last.headers.get("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(kPatience));
}

TEST(HttpServer, StreamsFlushedAnswersAndReportsHandlerFailure) {
  HttpServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.path() == "/chunked") {
          w.write("first ");
          w.flush();
          w.write("second");
        } else if (r.path() == "/sized") {
          w.header().set("Content-Length", "600000");
          w.write(std::string(300000, 'x'));
          w.flush();
          w.write(std::string(300000, 'y'));
        } else if (r.path() == "/short") {
          w.header().set("Content-Length", "10");
          w.write("only5");
        } else if (r.path() == "/split") {
          w.header().set("X-Wert", "a\r\nSet-Cookie: b=1");
          w.write("ok");
        } else {
          // Headers fixed but not sent: the failure's answer carries none of them.
          w.header().set("X-Teil", "1");
          w.writeHeader(202);
          throw Error("geht nicht");
        }
      },
      loopback());
  server.start();
  Client c(server.port());

  Response chunked = c.get("/chunked");
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.body, "first second");

  Response sized = c.get("/sized");
  EXPECT_FALSE(sized.chunked);
  EXPECT_EQ(sized.body, std::string(300000, 'x') + std::string(300000, 'y'));

  // A line break in a value starts no field of its own.
  Response split = c.get("/split");
  EXPECT_EQ(split.headers.get("X-Wert"), "a  Set-Cookie: b=1");
  EXPECT_FALSE(split.headers.has("Set-Cookie"));

  Response failed = c.get("/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Interner Serverfehler\n");
  EXPECT_EQ(failed.headers.get("Connection"), "close");
  EXPECT_EQ(failed.headers.get("X-Teil"), "");
  EXPECT_TRUE(c.closedWithin(kPatience));

  // Fewer bytes than declared: the connection ends so the client sees the answer is short.
  Client d(server.port());
  d.send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_THROW(d.read(), std::runtime_error);
}

TEST(HttpServer, LimitsRequestSizes) {
  HttpServerOptions o = loopback();
  o.maxBodyBytes = 1024;
  o.maxHeaderBytes = 2048;
  HttpServer server(echo, o);
  server.start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"body at the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'k'), 200},
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
      {"malformed request line", "BROKEN\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    Response r = client.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.headers.get("Connection"), "close");
      EXPECT_TRUE(client.closedWithin(kPatience));
    }
  }

  // Expect: 100-continue gets the interim answer once the handler reads the body.
  Client client(server.port());
  client.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100);
  client.send("abc");
  EXPECT_EQ(client.read().body, "POST /up q= body=abc tls=0 from=127.0.0.1:");
}

TEST(HttpServer, TimeoutsCloseStalledConnections) {
  HttpServerOptions o = loopback();
  o.readHeaderTimeout = 200ms;
  o.readTimeout = 5s;
  HttpServer server(echo, o);
  server.start();

  Client partial(server.port());
  partial.send("GET / HTTP/1.1\r\nHost: t\r\n");  // the header never ends
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.closedWithin(kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // The first header's limit runs from the accept: a client held up between its connect and
  // its request must not meet it, so only the idle limit is short on this server.
  HttpServerOptions idleOnly = loopback();
  idleOnly.readHeaderTimeout = kPatience;
  idleOnly.idleTimeout = 200ms;
  HttpServer idleServer(echo, idleOnly);
  idleServer.start();
  Client idle(idleServer.port());
  EXPECT_EQ(idle.get("/").status, 200);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedWithin(kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // A client that never sends its body runs into the whole-request limit.
  HttpServerOptions slow = loopback();
  slow.readTimeout = 300ms;
  HttpServer slowServer(echo, slow);
  slowServer.start();
  Client body(slowServer.port());
  body.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(body.closedWithin(kPatience));
}

TEST(HttpServer, AnAnswerCanRenewItsOwnWriteLimit) {
  // A reader that pauses for a second: past the general limit, inside the renewed one.
  HttpServerOptions o = loopback();
  o.writeTimeout = 300ms;
  std::atomic<int> written{0};
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.query("renew") == "1") w.setWriteLimit(kPatience);
        const std::string block(256 * 1024, 'x');
        for (int i = 0; i < 128; ++i) {
          if (!w.write(block) || !w.flush()) return;
          ++written;
        }
      },
      o);
  server.start();
  for (const bool renew : {true, false}) {
    written = 0;
    Client c(server.port());
    c.send(std::string("GET /s?renew=") + (renew ? "1" : "0") + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(1s);
    if (renew) {
      EXPECT_EQ(c.read().body.size(), 128u * 256 * 1024);
    } else {
      EXPECT_THROW(c.read(), std::runtime_error);
    }
    EXPECT_EQ(written == 128, renew);
  }
}

TEST(HttpServer, HandlerTakesOverTheConnection) {
  std::promise<std::string> handlerError;
  HttpServer server(
      [&](ResponseWriter& w, Request&) {
        try {
          std::unique_ptr<Conn> conn = w.hijack();
          conn->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
          char buf[16];
          std::string got;
          while (got.size() < 9) {
            size_t n = conn->read(buf, std::min<size_t>(sizeof buf, 9 - got.size()));
            if (n == 0) throw Error("Verbindung vorzeitig beendet");
            got.append(buf, n);
          }
          conn->write("echo:" + got);
          conn->setReadTimeout(200ms);
          try {
            conn->read(buf, sizeof buf);
            handlerError.set_value("read did not time out");
          } catch (const Error& e) {
            handlerError.set_value(e.code() == std::errc::timed_out ? "" : e.what());
          }
        } catch (const std::exception& e) {
          handlerError.set_value(e.what());
        }
      },
      loopback());
  server.start();
  Client c(server.port());
  // The first bytes after the request travel with it; they must reach the new owner.
  c.send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\nHELLO");
  EXPECT_EQ(c.read(true).status, 101);
  c.send("PING");
  EXPECT_EQ(c.readExactly(14), "echo:HELLOPING");
  auto f = handlerError.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  // The handler's Conn closed the connection; the server sent nothing of its own.
  EXPECT_TRUE(c.closedWithin(kPatience));
}

TEST(HttpServer, GracefulShutdownLetsRunningRequestsFinish) {
  auto gate = std::make_shared<Gate>();
  HttpServer server(
      [gate](ResponseWriter& w, Request& r) {
        if (r.path() == "/slow") gate->pass();
        w.write("done " + r.path());
      },
      loopback());
  server.start();
  uint16_t port = server.port();

  Client idle(port);
  EXPECT_EQ(idle.get("/quick").body, "done /quick");
  Client busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate->waitEntered());

  auto finished = std::async(std::launch::async, [&] { return server.shutdown(kPatience); });
  // The listener closes and idle connections end at once, while the request still runs.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (canConnect(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(canConnect(port));
  EXPECT_TRUE(idle.closedWithin(kPatience));
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);

  gate->release();
  Response r = busy.read();
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.headers.get("Connection"), "close");
  EXPECT_TRUE(finished.get());
}

// A file of `size` bytes in `dir`, each byte telling where it lies, so that a piece sent from
// the wrong offset shows.
std::string writeTellingFile(const testing::TempDir& dir, const std::string& name, size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i / 7) % 26);
  std::ofstream(dir.file(name), std::ios::binary) << content;
  return content;
}

TEST(HttpServer, ShutdownGivesAnswersKeptForSlowReadersItsGrace) {
  // One request handled at a time, and an answer far larger than the sockets take: a quick
  // client served after its handler shows that it waits with its connection. A client that
  // reads it only once shutdown has begun gets all of it, although it sent a next request
  // that is no longer served; one that never reads is cut off at the end of the grace. The
  // same for a file's download.
  testing::TempDir dir;
  const std::string file = writeTellingFile(dir, "big", 16 << 20);
  for (const bool fromFile : {false, true})
    for (const bool reads : {true, false}) {
      SCOPED_TRACE(fromFile ? "a file" : "a buffered answer");
      SCOPED_TRACE(reads ? "reads during the grace" : "never reads");
      HttpServerOptions o = loopback();
      o.maxConnections = 1;
      o.writeTimeout = 0ms;
      o.writeStallTimeout = 0ms;
      const std::string big(16 << 20, 'x');
      std::promise<void> bigMade;
      HttpServer server(
          [&](ResponseWriter& w, Request& r) {
            if (r.path() != "/big") return echo(w, r);
            bigMade.set_value();
            if (fromFile) return serveFileDownload(w, r, dir.file("big"), "gross.bin");
            w.write(big);
          },
          o);
      server.start();
      Client slow(server.port());
      slow.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_EQ(bigMade.get_future().wait_for(kPatience), std::future_status::ready);
      slow.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
      Client quick(server.port());
      EXPECT_EQ(quick.get("/quick").status, 200);
      auto finished = std::async(std::launch::async,
                                 [&] { return server.shutdown(reads ? kPatience : 300ms); });
      // The idle connection ends as shutdown begins.
      EXPECT_TRUE(quick.closedWithin(kPatience));
      if (reads) {
        Response r = slow.read();
        EXPECT_TRUE(r.body == (fromFile ? file : big));
        EXPECT_TRUE(slow.closedWithin(kPatience));
        EXPECT_TRUE(finished.get());
      } else {
        EXPECT_FALSE(finished.get());
        EXPECT_THROW(slow.read(), std::runtime_error);
      }
    }
}

TEST(HttpServer, CapOnRunningRequestsMakesFurtherRequestsWait) {
  HttpServerOptions o = loopback();
  o.maxConnections = 1;
  auto gate = std::make_shared<Gate>();
  HttpServer server(
      [gate](ResponseWriter& w, Request& r) {
        if (r.path() == "/slow") gate->pass();
        echo(w, r);
      },
      o);
  server.start();
  // Connections that wait for their next request, or whose header is still arriving, hold
  // nothing a new client needs.
  Client partial(server.port());
  partial.send("GET /never HTTP/1.1\r\nHost: t\r\nX-Slow: 1\r\n");
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->get("/1").status, 200);
  }
  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate->waitEntered());
  Client second(server.port());  // its request waits for the running one
  second.send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(second.silentFor(300ms));
  gate->release();
  EXPECT_EQ(slow.read().status, 200);
  EXPECT_EQ(second.read().body, "GET /2 q= body= tls=0 from=127.0.0.1:");
  for (auto& c : idle) EXPECT_EQ(c->get("/3").status, 200);
  partial.send("\r\n");
  EXPECT_EQ(partial.read().body, "GET /never q= body= tls=0 from=127.0.0.1:");
}

TEST(HttpServer, AHandlerThatHoldsItsThreadDoesNotHoldUpTheRestOfItsSeat) {
  // Two seats (the cap), three connections in turn: the first and the third share a seat.
  // While the first one's handler holds that seat's thread, the third one's request is
  // answered by the other seat's thread; the cap leaves no room for a thread of its own.
  HttpServerOptions o = loopback();
  o.maxConnections = 2;
  auto gate = std::make_shared<Gate>();
  HttpServer server(
      [gate](ResponseWriter& w, Request& r) {
        if (r.path() == "/hold") gate->pass();
        echo(w, r);
      },
      o);
  server.start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(clients.back()->get("/").status, 200);  // accepted in this order
  }
  clients[0]->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate->waitEntered());
  std::string other;
  try {
    other = clients[2]->get("/other").body;
  } catch (const std::runtime_error& e) {
    other = e.what();
  }
  gate->release();
  EXPECT_EQ(other, "GET /other q= body= tls=0 from=127.0.0.1:");
  EXPECT_EQ(clients[0]->read().body, "GET /hold q= body= tls=0 from=127.0.0.1:");
  EXPECT_EQ(clients[1]->get("/").status, 200);
}

TEST(HttpServer, ABurstLargerThanTheIdleWorkersRunsAtOnce) {
  // Long requests (streams) that arrive together while a few workers idle all run at once:
  // none waits for another to end, as the cap is far away.
  constexpr int kIdle = 4, kBurst = 12;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int goal = kIdle;
  HttpServer server(
      [&](ResponseWriter& w, Request&) {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        bool all = cv.wait_for(lock, kPatience, [&] { return inside >= goal; });
        w.write(all ? "alle" : "allein");
      },
      loopback());
  server.start();
  auto round = [&](int n) {
    {
      std::lock_guard lock(mu);
      inside = 0;
      goal = n;
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(server.port()));
    for (auto& c : clients) c->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    int together = 0;
    for (auto& c : clients) together += c->read().body == "alle" ? 1 : 0;
    return together;
  };
  ASSERT_EQ(round(kIdle), kIdle);  // leaves that many workers idle for a while
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(round(kBurst), kBurst);
}

// The server's threads, as the kernel counts them for this process.
int processThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The pool's size on this machine, as the server computes it.
int poolSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return std::max(CPU_COUNT(&set), 2);
}

TEST(HttpServer, HandlersThatWaitLeaveThePoolToShortRequests) {
  // Three times as many waiting handlers as the pool has threads all run at once, whether
  // they say that they wait, take the connection over, stream or say nothing (leaving after
  // the general limit, or with none only because requests wait behind them); a short
  // request is answered meanwhile. Once they are over, the threads beyond the pool wait as
  // spares: a second burst runs on them, and after their wait they end.
  enum class Way { leavePool, hijack, stream, silent };
  const struct {
    Way way;
    const char* name;
    milliseconds leaveAfter = HttpServerOptions{}.leavePoolAfter;
    milliseconds spareWait = 2 * kPatience;  // past kPatience: the spares stay for the test
  } cases[] = {
      {Way::leavePool, "leavePool"},
      {Way::hijack, "hijack"},
      {Way::stream, "stream"},
      // Whether these leave as long ones depends on which comes first, the general limit
      // or the look that finds requests behind them: no spares, so that all end.
      {Way::silent, "silent", HttpServerOptions{}.leavePoolAfter, 0ms},
      {Way::silent, "silent, no general limit", 0ms, 0ms},
      {Way::leavePool, "leavePool, spares for a moment", HttpServerOptions{}.leavePoolAfter, 50ms},
      {Way::leavePool, "leavePool, no spares", HttpServerOptions{}.leavePoolAfter, 0ms}};
  const int pool = poolSize();
  const int waiters = 3 * pool;
  // The thread checker starts a thread of its own along with the process's first one.
  std::thread([] {}).join();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = processThreads();
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
    int threadsInside = 0;  // the process's threads once the last waiter is in
    auto wait = [&] {
      std::unique_lock lock(mu);
      if (++inside == waiters) threadsInside = processThreads();
      cv.notify_all();
      cv.wait_for(lock, kPatience, [&] { return open; });
    };
    HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.path() != "/wait") return echo(w, r);
          switch (c.way) {
            case Way::leavePool:
              w.leavePool();
              wait();
              w.write("done");
              break;
            case Way::hijack: {
              auto conn = w.hijack();
              wait();
              conn->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
              break;
            }
            case Way::stream:
              w.write("do");
              w.flush();
              wait();
              w.write("ne");
              break;
            case Way::silent:
              wait();
              w.write("done");
              break;
          }
        },
        [&] {
          HttpServerOptions o = loopback();
          o.leavePoolAfter = c.leaveAfter;
          o.spareThreadWait = c.spareWait;
          return o;
        }());
    server.start();
    Client quick(server.port());
    // Returns the process's threads once the burst is over.
    auto burst = [&] {
      {
        std::lock_guard lock(mu);
        inside = 0;
        open = false;
      }
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < waiters; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        clients.back()->send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
      }
      {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return inside == waiters; })) << inside;
      }
      EXPECT_EQ(quick.get("/quick").body, "GET /quick q= body= tls=0 from=127.0.0.1:");
      {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
      }
      for (auto& client : clients) EXPECT_EQ(client->read().body, "done");
      return processThreads();
    };
    const int afterFirst = burst();
    // The pool, the acceptor and the hang-up watcher stay; spares end after their wait.
    const int most = before + pool + 2;
    if (c.spareWait > kPatience) {
      burst();
      std::lock_guard lock(mu);
      // A few may be on their way from their answer to the spares while a seat is given up,
      // and a new thread takes it; without spares, the whole burst would need new ones.
      EXPECT_LE(threadsInside, afterFirst + pool);
      EXPECT_GT(threadsInside, most);
    } else {
      eventually([&] { return processThreads() <= most; }, kPatience);
      EXPECT_LE(processThreads(), most);
    }
    EXPECT_EQ(quick.get("/again").status, 200);
  }
}

TEST(HttpServer, RequestsOfARouteThatWaitsRunOutsideThePoolFromTheirStart) {
  // Once a route's handler has said that it waits, its further requests, of other ids too, go
  // to threads outside the pool before they begin: no thread that held a seat serves one of
  // them. Handing the seat over once the handler says it waits would have served each on the
  // thread of the seat it arrived at. A request of the route that does not wait makes the
  // next one run in the pool again, not on the spare that served it. (Which seat serves which
  // connection is the pool's choice: on a busy machine its look moves connections between
  // seats, so the test only asks whether a thread held a seat.)
  const int pool = poolSize();
  const int streams = 2 * pool;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  std::mutex seenMu;
  std::set<pid_t> shortThreads, streamThreads;
  std::vector<pid_t> quickThreads;
  auto mux = std::make_shared<ServeMux>();
  mux->handle("GET /stream/{id}", [&](ResponseWriter& w, Request& r) {
    const std::string id(r.pathValue("id"));
    if (id == "quick") {
      std::lock_guard lock(seenMu);
      quickThreads.push_back(::gettid());
      w.write("quick");
      return;
    }
    w.leavePool();
    if (id != "first") {
      std::lock_guard lock(seenMu);
      streamThreads.insert(::gettid());
    }
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    if (id != "first") cv.wait_for(lock, kPatience, [&] { return open; });
    w.write("done");
  });
  mux->handle("GET /short", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(seenMu);
      shortThreads.insert(::gettid());
    }
    w.write("ok");
  });
  HttpServerOptions o = loopback();
  o.spareThreadWait = 2 * kPatience;
  // Only the hand-off may take a request out of the pool here.
  o.leavePoolAfter = std::chrono::duration_cast<std::chrono::milliseconds>(4 * kPatience);
  HttpServer server([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, o);
  server.start();
  EXPECT_EQ(Client(server.port()).get("/stream/first").body, "done");
  // New connections go to the seats in turn: one for each seat meets the seats' threads.
  std::vector<std::unique_ptr<Client>> quick;
  for (int i = 0; i < pool; ++i) quick.push_back(std::make_unique<Client>(server.port()));
  auto shortRound = [&] {
    for (auto& q : quick) EXPECT_EQ(q->get("/short").body, "ok");
  };
  shortRound();
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < streams; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port()));
    waiting.back()->send(fmt::format("GET /stream/s{} HTTP/1.1\r\nHost: t\r\n\r\n", i));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return inside == 1 + streams; })) << inside;
  }
  // Every stream waits, and the seats still serve.
  shortRound();
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  for (auto& client : waiting) EXPECT_EQ(client->read().body, "done");
  // The first goes to a spare, which ends that; the second runs in a seat.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(quick.front()->get("/stream/quick").body, "quick");
  std::lock_guard lock(seenMu);
  EXPECT_EQ(streamThreads.size(), static_cast<size_t>(streams));
  for (pid_t t : streamThreads) EXPECT_FALSE(shortThreads.contains(t)) << t;
  ASSERT_EQ(quickThreads.size(), 2u);
  EXPECT_FALSE(shortThreads.contains(quickThreads[0])) << quickThreads[0];
  EXPECT_NE(quickThreads[1], quickThreads[0]);
  EXPECT_FALSE(streamThreads.contains(quickThreads[1])) << quickThreads[1];
}

// Uses `amount` of the calling thread's processor time.
void compute(std::chrono::nanoseconds amount) {
  auto used = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto until = used() + amount;
  for (volatile unsigned spin = 0; used() < until;) spin = spin + 1;
}

TEST(HttpServer, LongRequestsRunWithinTheirBoundWhileShortOnesGoOn) {
  // Once a request of a kind has computed long, the further ones of that kind run at most
  // two at once: each one, entering its handler, finds at most one other inside, however
  // many arrive together; those beyond wait for their place while a short request is
  // answered, and one whose client hangs up meanwhile is let go to its handler, which hears
  // its stop.
  constexpr int kBound = 2, kLong = 3 * kBound;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, entered = 0, stoppedEntries = 0;
  bool open = false;
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/long") return echo(w, r);
        if (r.query("learn") == "1") {
          compute(50ms);  // the pool's look sees it compute and lets it leave: a long kind
          w.write("learnt");
          return;
        }
        int mine = 0;
        {
          std::unique_lock lock(mu);
          if (r.stopToken().stop_requested()) {
            ++stoppedEntries;
            cv.notify_all();
          } else {
            mine = ++inside;
            ++entered;
            cv.notify_all();
            cv.wait_for(lock, kPatience, [&] { return open; });
          }
        }
        compute(5ms);  // long, so that its kind stays long for those still on their way
        if (mine == 0) return;
        {
          std::lock_guard lock(mu);
          --inside;
        }
        w.write(std::to_string(mine));
      },
      [&] {
        HttpServerOptions o = loopback();
        o.longRequestsAtOnce = kBound;
        return o;
      }());
  server.start();
  Client quick(server.port());
  ASSERT_EQ(Client(server.port()).get("/long?learn=1").body, "learnt");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kLong; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered == kBound; })) << entered;
  }
  EXPECT_EQ(quick.get("/quick").body, "GET /quick q= body= tls=0 from=127.0.0.1:");
  {
    Client gone(server.port());
    gone.send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return stoppedEntries == 1; }));
    open = true;
    cv.notify_all();
  }
  for (auto& c : clients) {
    const int mine = std::stoi(c->read().body);
    EXPECT_GE(mine, 1);
    EXPECT_LE(mine, kBound);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(entered, kLong);
  }
  EXPECT_EQ(quick.get("/again").status, 200);
}

TEST(HttpServer, APlaceInTheLaneTakenAfterItsHandlerEndsWithItsRequest) {
  // Work that runs on the request's thread after its handler (here: a callback of its stop,
  // as the end of a request runs them) can use the processor budget, and the pool's look then
  // gives the request a place in the lane. That place goes with the request: once more such
  // requests have ended, on connections that are gone, than the lane has places, a request of
  // a long kind still gets one.
  constexpr int kBound = 2;
  std::mutex mu;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> tails;
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/tail") {
          std::lock_guard lock(mu);
          tails.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
              r.stopToken(), std::function<void()>([] { compute(50ms); })));
        } else if (r.query("learn") == "1") {
          compute(50ms);
        }
        w.write("ok");
      },
      [&] {
        HttpServerOptions o = loopback();
        o.longRequestsAtOnce = kBound;
        return o;
      }());
  server.start();
  for (int i = 0; i < 2 * kBound; ++i) {
    EXPECT_EQ(Client(server.port()).get("/tail", "Connection: close\r\n").body, "ok");
  }
  ASSERT_EQ(Client(server.port()).get("/long?learn=1").body, "ok");
  for (int i = 0; i < 2 * kBound; ++i) {
    EXPECT_EQ(Client(server.port()).get("/long?learn=1").body, "ok") << i;
  }
  server.shutdown(5s);
}

TEST(HttpServer, AFewAddressesThatNeverReadHoldOnlyTheirShare) {
  // Four addresses open six connections each and ask for answers they never read, with no
  // write time-out: each keeps four connections and two answers in flight, its other
  // requests are refused, and a fifth address is served beside them within the total cap.
  HttpServerOptions o = loopback();
  o.maxConnections = 16;
  o.maxConnectionsPerClient = 4;
  o.maxRequestsPerClient = 2;
  o.writeTimeout = 0ms;
  const std::string big(16 << 20, 'x');
  std::mutex mu;
  std::condition_variable cv;
  int writing = 0;
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/big") return echo(w, r);
        {
          std::lock_guard lock(mu);
          ++writing;
          cv.notify_all();
        }
        w.write(big);
      },
      o);
  server.start();
  constexpr int kAddresses = 4, kEach = 6;
  std::vector<std::unique_ptr<Client>> hostile;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kEach; ++i) {
      hostile.push_back(std::make_unique<Client>(server.port(), nullptr, INADDR_LOOPBACK + 2 + a));
      try {
        hostile.back()->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
      } catch (const std::runtime_error&) {
        // Closed on arrival already.
      }
    }
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return writing == 2 * kAddresses; })) << writing;
  }
  Client quick(server.port());
  EXPECT_EQ(quick.get("/quick").status, 200);
  for (int a = 0; a < kAddresses; ++a) {
    SCOPED_TRACE(a);
    std::multiset<int> seen;
    for (int i = 0; i < kEach; ++i) {
      try {
        seen.insert(hostile[a * kEach + i]->read().status);
      } catch (const std::runtime_error&) {
        seen.insert(0);
      }
    }
    EXPECT_EQ(seen, (std::multiset<int>{0, 0, 200, 200, 429, 429}));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(writing, 2 * kAddresses);
}

// Keeps the calling thread's processor busy for `spent` of its own time.
void spin(std::chrono::nanoseconds spent) {
  auto used = [] {
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto until = used() + spent;
  for (volatile unsigned n = 0; used() < until;) n = n + 1;
}

TEST(HttpServer, ConnectionsWhoseThreadsLeaveThePoolKeepTheirAnswersInOrder) {
  // More clients than seats, requests leaving the pool by their handler's word, or because
  // they used the processor past the pool's budget: a thread that left it finds the pool
  // full and waits as a spare (or ends, with no spares), hands its connection back to a
  // seat whose thread may already serve it, move it to another seat or leave the pool with
  // it in turn, and a seat given up goes to a spare or a new thread.
  for (milliseconds spareWait : {HttpServerOptions{}.spareThreadWait, 0ms}) {
    SCOPED_TRACE(spareWait.count());
    HttpServerOptions o = loopback();
    o.maxConnections = 16;
    o.spareThreadWait = spareWait;
    HttpServer server(
        [](ResponseWriter& w, Request& r) {
          if (r.path().starts_with("/leave")) w.leavePool();
          if (r.path().starts_with("/spin")) spin(4ms);
          w.write(r.path());
        },
        o);
    server.start();
    constexpr int kClients = 32, kRequests = 200;
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
        Client c(server.port());
        for (int k = 0; k < kRequests; ++k) {
          const char* kind = k % 10 == 5 ? "spin" : k % 2 ? "leave" : "quick";
          std::string path = fmt::format("/{}/{}/{}", kind, i, k);
          if (std::string got = c.get(path).body; got != path) return got + " for " + path;
        }
        return "";
      }));
    }
    for (auto& c : clients) EXPECT_EQ(c.get(), "");
  }
}

TEST(HttpServer, OutOfDescriptorsTheLongestIdleConnectionMakesRoom) {
  // One request at a time: a connection's request runs only after the one before it was
  // handed back to wait, so the first one has waited longest however slow the machine.
  HttpServerOptions o = loopback();
  o.maxConnections = 1;
  HttpServer server(echo, o);
  server.start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(idle.back()->get("/idle").status, 200);
  }
  // The new client's socket exists before the limit drops to the lowest free descriptor
  // number: the server has none left to accept it with.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string request = "GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, static_cast<int>(kPatience.count())) > 0;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(connected);
  EXPECT_NE(answer.find("GET /fresh q="), std::string::npos) << answer;
  EXPECT_TRUE(idle[0]->closedWithin(kPatience));
  EXPECT_EQ(idle[1]->get("/again").status, 200);
}

TEST(HttpServer, ListensOnGoStyleAddresses) {
  struct Case {
    const char* listen;
    const char* addressPrefix;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:"}, {"localhost:0", "127.0.0.1:"}, {":0", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    HttpServerOptions o;
    o.listen = c.listen;
    HttpServer server(echo, o);
    server.start();
    EXPECT_NE(server.port(), 0);
    std::string addr = server.address();
    EXPECT_EQ(addr.substr(addr.rfind(':') + 1), std::to_string(server.port()));
    if (c.addressPrefix) {
      EXPECT_EQ(addr.rfind(c.addressPrefix, 0), 0u) << addr;
    } else {
      EXPECT_TRUE(addr.rfind("[::]:", 0) == 0 || addr.rfind("0.0.0.0:", 0) == 0) << addr;
    }
    Client client(server.port());
    EXPECT_EQ(client.get("/").status, 200);
  }

  HttpServer taken(echo, loopback());
  taken.start();
  for (std::string bad : {std::string("nohost"), std::string("127.0.0.1:99999"),
                          std::string("1:2:3"), "127.0.0.1:" + std::to_string(taken.port())}) {
    SCOPED_TRACE(bad);
    HttpServerOptions o;
    o.listen = bad;
    HttpServer server(echo, o);
    EXPECT_THROW(server.start(), Error);
  }
}

// A throwaway self-signed certificate for "localhost".
struct TestCert {
  std::string certPem, keyPem;
  X509* cert = nullptr;

  TestCert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    keyPem = toPem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    EVP_PKEY_free(key);
  }
  ~TestCert() { X509_free(cert); }

  template <class Write>
  static std::string toPem(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }

  // A client context that trusts only this certificate.
  SSL_CTX* clientContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
  }
};

TEST(HttpServer, ServesTlsFromFilesOrMemory) {
  TestCert cert;
  pelkar::testing::TempDir dir;
  std::ofstream(dir.file("cert.pem")) << cert.certPem;
  std::ofstream(dir.file("key.pem")) << cert.keyPem;
  SSL_CTX* client = cert.clientContext();
  for (const TlsConfig& tls : {TlsConfig::files(dir.file("cert.pem"), dir.file("key.pem")),
                               TlsConfig::pem(cert.certPem, cert.keyPem)}) {
    SCOPED_TRACE(tls.certFile.empty() ? "pem" : "files");
    HttpServerOptions o = loopback();
    o.tls = tls;
    HttpServer server(echo, o);
    server.start();
    EXPECT_TRUE(server.tls());
    Client c(server.port(), client);
    EXPECT_EQ(c.get("/s").body, "GET /s q= body= tls=1 from=127.0.0.1:");
    EXPECT_EQ(c.get("/again").status, 200);  // keep-alive over TLS
    c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhallo");
    EXPECT_EQ(c.read().body, "POST /p q= body=hallo tls=1 from=127.0.0.1:");
    EXPECT_TRUE(server.shutdown(kPatience));
    EXPECT_TRUE(c.closedWithin(kPatience));
  }
  SSL_CTX_free(client);
}

TEST(HttpServer, PiecesOfAStreamedWriteGoOutAsOneChunk) {
  // Pieces that fill a chunk skip the buffer: framed exactly as one write of them joined,
  // with what was buffered before them in front, over plain TCP and TLS alike.
  const std::string picture(200000, 'p');
  Handler h = [&picture](ResponseWriter& w, Request&) {
    w.write("head ");
    w.flush();
    w.write("buffered ");
    w.write({"<", picture, ">"});
    w.write({"small", " ", "end"});
  };
  TestCert cert;
  SSL_CTX* client = cert.clientContext();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    HttpServerOptions o = loopback();
    if (tls) o.tls = TlsConfig::pem(cert.certPem, cert.keyPem);
    HttpServer server(h, o);
    server.start();
    Client c(server.port(), tls ? client : nullptr);
    Response r = c.get("/");
    EXPECT_EQ(r.body, "head buffered <" + picture + ">small end");
    EXPECT_EQ(r.chunkSizes, (std::vector<size_t>{5, 9 + 1 + picture.size() + 1, 9, 0}));
    EXPECT_EQ(c.get("/").body, r.body);  // the connection serves the next request
  }
  SSL_CTX_free(client);
}

TEST(HttpServer, UnloadableCertificateFailsTheStart) {
  TestCert cert, other;
  pelkar::testing::TempDir dir;
  std::ofstream(dir.file("cert.pem")) << cert.certPem;
  std::ofstream(dir.file("key.pem")) << cert.keyPem;
  std::ofstream(dir.file("other-key.pem")) << other.keyPem;
  std::ofstream(dir.file("garbage.pem")) << "kein Zertifikat";
  const TlsConfig configs[] = {
      TlsConfig::files(dir.file("missing.pem"), dir.file("key.pem")),
      TlsConfig::files(dir.file("garbage.pem"), dir.file("key.pem")),
      TlsConfig::files(dir.file("cert.pem"), dir.file("missing.pem")),
      TlsConfig::files(dir.file("cert.pem"), dir.file("other-key.pem")),
      TlsConfig::files(dir.file("cert.pem"), ""),
      TlsConfig::pem(cert.certPem, "kaputt"),
  };
  for (const TlsConfig& tls : configs) {
    SCOPED_TRACE(tls.certFile + " " + tls.keyFile);
    HttpServerOptions o = loopback();
    o.tls = tls;
    HttpServer server(echo, o);
    EXPECT_THROW(server.start(), Error);
    EXPECT_EQ(server.port(), 0);  // nothing bound
  }
}

// What a handler saw, owned by the test as an application owns what its handlers use: the
// handler reports to it last thing, so one still running when the test destroys the probe
// after shutdown touches freed memory, which ASan reports.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<bool> ended{false};
  bool stopSeen = false;

  void enter() {
    std::lock_guard lock(mu);
    entered = true;
    cv.notify_all();
  }
  void end(bool stopRequested) {
    std::lock_guard lock(mu);
    stopSeen = stopRequested;
    ended = true;
    cv.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return entered; });
  }
  bool waitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return ended.load(); });
  }
};

// Waits as a long-polling handler does: until the request's stop, at most `limit`.
bool waitForStop(const Request& r, milliseconds limit) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, r.stopToken(), limit, [] { return false; });
  return r.stopToken().stop_requested();
}

TEST(HttpServer, ShutdownReturnsOnlyAfterItsHandlersHaveReturned) {
  enum class Kind { WaitsForStop, IgnoresStop, ReadsTakenOverConn };
  struct Case {
    const char* name;
    Kind kind;
    milliseconds grace;
    bool endsWithinGrace;
    bool viaDestructor;
  };
  const Case cases[] = {
      {"waits for its stop token", Kind::WaitsForStop, kPatience, true, false},
      {"ignores its token past the grace", Kind::IgnoresStop, 100ms, false, false},
      {"blocks reading the connection it took over", Kind::ReadsTakenOverConn, 100ms, false, false},
      {"ignores its token while the server is destroyed", Kind::IgnoresStop, 0ms, false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto probe = std::make_unique<Probe>();
    Probe* p = probe.get();
    auto server = std::make_unique<HttpServer>(
        [p, kind = tc.kind](ResponseWriter& w, Request& r) {
          p->enter();
          if (kind == Kind::WaitsForStop) {
            waitForStop(r, 2 * kPatience);
          } else if (kind == Kind::IgnoresStop) {
            std::this_thread::sleep_for(1500ms);  // longer than any courtesy wait after the cut-off
          } else {
            std::unique_ptr<Conn> conn = w.hijack();
            char byte;
            while (conn->read(&byte, 1) > 0) {
            }
            std::this_thread::sleep_for(100ms);  // still busy after being cut off
          }
          w.write("ended");
          p->end(r.stopToken().stop_requested());
        },
        loopback());
    server->start();
    Client c(server->port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(p->waitEntered());

    if (tc.viaDestructor) {
      server.reset();
    } else {
      // Two callers at once: both return only after the handler, and one of them carries
      // the grace period's verdict.
      auto other = std::async(std::launch::async, [&] {
        bool result = server->shutdown(tc.grace);
        return std::pair(result, p->ended.load());
      });
      bool result = server->shutdown(tc.grace);
      EXPECT_TRUE(p->ended);
      auto [otherResult, endedForOther] = other.get();
      EXPECT_TRUE(endedForOther);
      EXPECT_EQ(result && otherResult, tc.endsWithinGrace);
    }
    EXPECT_TRUE(p->ended);
    EXPECT_TRUE(p->stopSeen);
    probe.reset();

    // A handler that ended in time still got its answer out; the others were cut off.
    if (tc.endsWithinGrace) {
      EXPECT_EQ(c.read().headers.get("Connection"), "close");
    }
    EXPECT_TRUE(c.closedWithin(kPatience));
  }
}

TEST(HttpServer, ClientHangUpRequestsTheStopOfItsRequest) {
  TestCert cert;
  SSL_CTX* clientTls = cert.clientContext();
  struct Case {
    const char* name;
    bool tls, takeOver, reset, afterAnother;
  };
  // After another request the server is busy and picks the new one up on its next round
  // rather than at once.
  const Case cases[] = {
      {"closes", false, false, false, false},
      {"resets", false, false, true, false},
      {"closes right after another request", false, false, false, true},
      {"closes the connection its handler took over", false, true, false, false},
      {"closes over TLS", true, false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Probe probe;
    HttpServerOptions o = loopback();
    if (tc.tls) o.tls = TlsConfig::pem(cert.certPem, cert.keyPem);
    HttpServer server(
        [&probe, takeOver = tc.takeOver](ResponseWriter& w, Request& r) {
          if (r.path() == "/quick") return;
          std::unique_ptr<Conn> conn;
          if (takeOver) conn = w.hijack();
          probe.enter();
          probe.end(waitForStop(r, 2 * kPatience));
        },
        o);
    server.start();
    if (tc.afterAnother) {
      EXPECT_EQ(Client(server.port()).get("/quick").status, 200);
    }
    Client c(server.port(), tc.tls ? clientTls : nullptr);
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(probe.waitEntered());
    c.hangUp(tc.reset);
    EXPECT_TRUE(probe.waitEnded());
    EXPECT_TRUE(probe.stopSeen);
  }
  SSL_CTX_free(clientTls);
}

TEST(HttpServer, TheHangUpWatcherLetsGoOfRequestsThatEnded) {
  // Each request runs long enough for the watcher to take it up, and its connection ends
  // with the answer, so the watcher holds the connection's last reference until its next
  // round, which the next request starts.
  HttpServer server(
      [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(300ms);
        w.write("ok");
      },
      loopback());
  server.start();
  for (int i = 0; i < 3; ++i) {
    Client c(server.port());
    EXPECT_EQ(c.get("/", "Connection: close\r\n").body, "ok");
    EXPECT_TRUE(c.closedWithin(kPatience));
  }
}

TEST(HttpServer, AConnectionTakenOverOutlivesItsServer) {
  TestCert cert;
  SSL_CTX* clientTls = cert.clientContext();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    std::promise<std::unique_ptr<Conn>> taken;
    HttpServerOptions o = loopback();
    if (tls) o.tls = TlsConfig::pem(cert.certPem, cert.keyPem);
    auto server = std::make_unique<HttpServer>(
        [&](ResponseWriter& w, Request&) {
          auto conn = w.hijack();
          conn->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
          taken.set_value(std::move(conn));
        },
        o);
    server->start();
    Client c(server->port(), tls ? clientTls : nullptr);
    c.send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_EQ(c.read(true).status, 101);
    std::unique_ptr<Conn> conn = taken.get_future().get();
    // The handler may still be on its way out, and shutdown cuts the connections of running
    // handlers off once their grace is over: it gets that time.
    server->shutdown(kPatience);
    server.reset();
    // Its holder still talks over it, and closes it when it lets it go.
    conn->write("late");
    EXPECT_EQ(c.readExactly(4), "late");
    c.send("x");
    char got = 0;
    EXPECT_EQ(conn->read(&got, 1), 1u);
    EXPECT_EQ(got, 'x');
    conn.reset();
    EXPECT_TRUE(c.closedWithin(kPatience));
  }
  SSL_CTX_free(clientTls);
}

TEST(HttpServer, ClientThatStopsSendingAfterPipelinedRequestsIsStillServed) {
  // The next request either came with the first (the server has read it already) or
  // arrives while the first runs (it waits in the socket).
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "read with the first" : "still in the socket");
    Probe probe;
    HttpServer server(
        [&probe](ResponseWriter& w, Request& r) {
          if (r.path() == "/first") {
            probe.enter();
            probe.end(waitForStop(r, 300ms));
          }
          w.write(r.path());
        },
        loopback());
    server.start();
    Client c(server.port());
    std::string first = "GET /first HTTP/1.1\r\nHost: t\r\n\r\n";
    std::string second = "GET /second HTTP/1.1\r\nHost: t\r\n\r\n";
    if (together) {
      c.send(first + second);
      ASSERT_TRUE(probe.waitEntered());
    } else {
      c.send(first);
      ASSERT_TRUE(probe.waitEntered());
      c.send(second);
    }
    c.endSending();
    EXPECT_EQ(c.read().body, "/first");
    EXPECT_EQ(c.read().body, "/second");
    EXPECT_FALSE(probe.stopSeen);
  }
}

TEST(HttpServer, ShutdownFromItsOwnHandlerFailsInsteadOfWaitingForItself) {
  HttpServer* self = nullptr;
  HttpServer server(
      [&self](ResponseWriter& w, Request&) {
        try {
          self->shutdown(0ms);
          w.write("returned");
        } catch (const Error&) {
          w.write("refused");
        }
      },
      loopback());
  self = &server;
  server.start();
  Client c(server.port());
  EXPECT_EQ(c.get("/").body, "refused");
}

// What a handler kept of the body: its size and whether more followed.
void bodySummary(ResponseWriter& w, Request& r) {
  const std::string& body = r.body();
  w.write(fmt::format("{} {}", body.size(), r.bodyTruncated() ? "cut" : "whole"));
}

std::string post(std::string_view path, size_t length, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n{}\r\n", path, length,
                     extra);
}

TEST(HttpServer, BodyIsReadUpToTheLimitItsRouteSets) {
  constexpr size_t kUploadLimit = size_t(51200) * 1024 + 4096;
  constexpr size_t kJsonLimit = size_t(4) << 20;
  auto mux = std::make_shared<ServeMux>();
  mux->handle("POST /upload", [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(kUploadLimit);
    bodySummary(w, r);
  });
  mux->handle("POST /json", [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(kJsonLimit);
    bodySummary(w, r);
  });
  mux->handle("POST /late", [](ResponseWriter& w, Request& r) {
    r.body();
    try {
      r.setBodyLimit(1);
    } catch (const Error&) {
      w.write("refused");
    }
  });
  mux->handle("POST /ignore", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux->handle("POST /early", [](ResponseWriter& w, Request& r) {
    w.flush();
    try {
      r.body();
    } catch (const Error&) {
      w.write("dropped");
    }
  });
  // The server's own default stays far above every route's limit, so only the route decides.
  HttpServer server([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, loopback());
  server.start();

  struct Case {
    const char* name;
    std::string path;
    size_t length;
    std::string answer;
    bool keepAlive;  // the next request on the connection is served
  };
  const Case cases[] = {
      {"40 MiB upload under a 50 MiB setting", "/upload", size_t(40) << 20,
       fmt::format("{} whole", size_t(40) << 20), true},
      {"JSON body of exactly the limit", "/json", kJsonLimit, fmt::format("{} whole", kJsonLimit),
       true},
      {"5 MiB JSON body", "/json", size_t(5) << 20, fmt::format("{} cut", kJsonLimit), false},
      {"limit changed after reading", "/late", 10, "refused", true},
      {"short body nobody reads", "/ignore", 100 << 10, "ok", true},
      {"body asked for after the answer began", "/early", 10, "dropped", true},
      {"long body nobody reads", "/ignore", size_t(3) << 20, "ok", false},
  };
  const std::string payload(size_t(40) << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(post(c.path, c.length));
    client.send(std::string_view(payload).substr(0, c.length));
    Response r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.get("Connection"), c.keepAlive ? "" : "close");
    if (c.keepAlive) {
      EXPECT_EQ(client.get("/ignore").status, 405);  // parsed as a fresh request
    } else {
      EXPECT_TRUE(client.closedWithin(kPatience));
    }
  }

  // A client waiting for "100 Continue" gets it only from a handler that reads; one that
  // answers without reading gets no interim answer, and the connection closes, since the
  // body may or may not follow.
  Client reading(server.port());
  reading.send(post("/json", 3, "Expect: 100-continue\r\n"));
  EXPECT_EQ(reading.read().status, 100);
  reading.send("abc");
  EXPECT_EQ(reading.read().body, "3 whole");

  Client ignored(server.port());
  ignored.send(post("/ignore", 3, "Expect: 100-continue\r\n"));
  Response r = ignored.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Connection"), "close");
}

TEST(HttpServer, AnUnreadBodyThatStopsShortStillGetsItsAnswer) {
  // The handler answers without reading; the server drops the body before the answer, and
  // a body that stops short ends the connection after the answer instead of the answer.
  HttpServerOptions o = loopback();
  o.readTimeout = 300ms;
  HttpServer server([](ResponseWriter& w, Request&) { w.write("ok"); }, o);
  server.start();
  for (bool endsSending : {false, true}) {
    SCOPED_TRACE(endsSending ? "the client ends its sending" : "the client stalls");
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    if (endsSending) client.endSending();
    Response r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.headers.get("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(kPatience));
  }
}

TEST(HttpServer, ConnectionsThatLingerAfterTheirAnswerHoldNoThread) {
  // Two requests handled at once, and one of them held. After its answer the server closes
  // its side and drops what still arrives until the client closes too: after a refusal (a
  // request beyond its client's share) and after an answer whose body its handler left
  // unread. Clients that neither close nor send meanwhile wait with their connections, not
  // on threads, so a quick client is answered beside them; each connection ends once its
  // client closes. Over TLS too.
  TestCert cert;
  SSL_CTX* clientTls = cert.clientContext();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    HttpServerOptions o = loopback();
    o.maxConnections = 2;
    o.maxRequestsPerClient = 1;
    o.readTimeout = 10min;  // the linger after an unread body lasts up to here
    o.writeTimeout = 0ms;
    if (tls) o.tls = TlsConfig::pem(cert.certPem, cert.keyPem);
    auto gate = std::make_shared<Gate>();
    HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.path() == "/hold") gate->pass();
          w.write("ok");
        },
        o);
    server.start();
    SSL_CTX* ctx = tls ? clientTls : nullptr;
    Client holder(server.port(), ctx, loopbackHost(2));
    holder.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(gate->waitEntered());
    std::vector<std::unique_ptr<Client>> lingering;
    for (int i = 0; i < 3; ++i) {
      lingering.push_back(std::make_unique<Client>(server.port(), ctx, loopbackHost(2)));
      lingering.back()->send("GET /more HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(lingering.back()->read().status, 429);
    }
    // Far less of a body than it says: more than the server drops before an answer, less,
    // and none. The rest is not waited for on a thread either.
    int from = 3;
    for (size_t part : {size_t{300} << 10, size_t{100} << 10, size_t{0}}) {
      SCOPED_TRACE(part);
      lingering.push_back(std::make_unique<Client>(server.port(), ctx, loopbackHost(from++)));
      lingering.back()->send(
          "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
      lingering.back()->send(std::string(part, 'b'));
      Response r = lingering.back()->read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.get("Connection"), "close");
    }
    Client quick(server.port(), ctx, loopbackHost(7));
    EXPECT_EQ(quick.get("/quick").body, "ok");
    for (auto& c : lingering) {
      c->endSending();
      EXPECT_TRUE(c->closedWithin(kPatience));
    }
    gate->release();
    EXPECT_EQ(holder.read().body, "ok");
  }
  SSL_CTX_free(clientTls);
}

TEST(HttpServer, ChunkFramingCountsAgainstTheLimits) {
  HttpServerOptions o = loopback();
  o.maxHeaderBytes = 4096;
  HttpServer server(
      [](ResponseWriter& w, Request& r) {
        r.setBodyLimit(1000);
        bodySummary(w, r);
      },
      o);
  server.start();
  const std::string ext(600, 'e');
  struct Case {
    const char* name;
    std::string chunks;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"extensions within the body limit", "1;" + ext + "\r\nx\r\n0\r\n\r\n", 200, "1 whole"},
      // Each line is short, together they pass the route's limit.
      {"extensions beyond the body limit", "1;" + ext + "\r\nx\r\n1;" + ext + "\r\ny\r\n0\r\n\r\n",
       400, ""},
      {"one line beyond the header limit", "1;" + std::string(200000, 'e') + "\r\nx\r\n0\r\n\r\n",
       400, ""},
      {"trailer within the header limit", "1\r\nx\r\n0\r\nX-A: 1\r\n\r\n", 200, "1 whole"},
      {"trailer beyond the header limit",
       "1\r\nx\r\n0\r\n" +
           [] {
             std::string t;
             for (int i = 0; i < 8000; ++i) t += fmt::format("X-{}: v\r\n", i);
             return t;
           }() +
           "\r\n",
       431, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    try {
      client.send(c.chunks);
    } catch (const std::runtime_error&) {
      // The server may stop reading an oversized request before all of it is sent.
    }
    Response r = client.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(client.get("/").status, 200);
    } else {
      EXPECT_EQ(r.headers.get("Connection"), "close");
      EXPECT_TRUE(client.closedWithin(kPatience));
    }
  }
}

TEST(HttpServer, ReadAheadFollowsTheBodysFraming) {
  using http_internal::BodyAhead;
  using http_internal::ChunkedAhead;
  using Kind = BodyAhead::Kind;
  struct HeaderCase {
    const char* name;
    std::string fields;
    Kind kind;
    size_t length;
  };
  const HeaderCase headers[] = {
      {"no body", "", Kind::none, 0},
      {"a length", "Content-Length: 12\r\n", Kind::length, 12},
      {"a length beyond the read-ahead", "Content-Length: 65\r\n", Kind::none, 0},
      {"a length given twice", "Content-Length: 1\r\nContent-Length: 1\r\n", Kind::none, 0},
      {"chunks", "Transfer-Encoding: chunked\r\n", Kind::chunked, 0},
      {"chunks, spelt otherwise", "transfer-encoding:  CHUNKED \r\n", Kind::chunked, 0},
      {"another coding first", "Transfer-Encoding: gzip, chunked\r\n", Kind::none, 0},
      {"a coding given twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       Kind::none, 0},
      {"chunks and a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", Kind::none, 0},
      {"chunks behind an expectation", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n",
       Kind::none, 0},
  };
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.name);
    auto ahead = http_internal::bodyAhead("POST / HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n", 64);
    EXPECT_EQ(ahead.kind, c.kind);
    EXPECT_EQ(ahead.length, c.length);
  }

  // Chunked bodies against a read-ahead of 64 bytes and a header limit of 256. Each is fed as
  // a whole and a byte at a time, a complete one also with a next request behind it: a
  // complete body is told so with its last byte, never before, and ends exactly there.
  using Verdict = ChunkedAhead::Verdict;
  struct Case {
    const char* name;
    std::string body;
    Verdict verdict;
  };
  std::string oneByteChunks;
  for (int i = 0; i < 40; ++i) oneByteChunks += "1\r\nx\r\n";
  const Case cases[] = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", Verdict::complete},
      {"hex sizes in either case, leading zeros",
       "000a\r\n0123456789\r\n00B\r\n0123456789a\r\n000\r\n\r\n", Verdict::complete},
      {"extensions, one quoted", "3;a=1;b=\"x y\"\r\nabc\r\n0;end\r\n\r\n", Verdict::complete},
      {"a trailer", "3\r\nabc\r\n0\r\nX-Summe: 3\r\nX-Mehr: ja\r\n\r\n", Verdict::complete},
      {"exactly the read-ahead", "40\r\n" + std::string(64, 'd') + "\r\n0\r\n\r\n",
       Verdict::complete},
      {"no body at all", "0\r\n\r\n", Verdict::complete},
      {"not yet complete", "3\r\nabc\r\n0\r\n", Verdict::more},
      {"a size that is no hex", "g\r\nabc\r\n0\r\n\r\n", Verdict::handler},
      {"a missing size", "\r\nabc\r\n0\r\n\r\n", Verdict::handler},
      {"a size past 64 bits", "10000000000000003\r\nabc\r\n0\r\n\r\n", Verdict::handler},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", Verdict::handler},
      {"a bare line feed after the size", "3\nabc\r\n0\r\n\r\n", Verdict::handler},
      {"an extension without a name", "3;\r\nabc\r\n0\r\n\r\n", Verdict::handler},
      {"a chunk beyond the read-ahead", "41\r\nabcdef", Verdict::handler},
      {"chunks together beyond the read-ahead", "30\r\n" + std::string(48, 'd') + "\r\n11\r\n",
       Verdict::handler},
      {"extensions beyond the read-ahead", "1;" + std::string(70, 'e') + "\r\n", Verdict::handler},
      {"framing twice the body", oneByteChunks, Verdict::handler},
      {"a chunk line beyond the header limit", "1;" + std::string(300, 'e'), Verdict::handler},
      {"a trailer beyond the header limit", "1\r\nx\r\n0\r\nX-Lang: " + std::string(300, 'v'),
       Verdict::handler},
      {"a broken trailer field", "1\r\nx\r\n0\r\nkein Feld\r\n\r\n", Verdict::handler},
  };
  const std::string header = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = header + c.body;
    ChunkedAhead whole(header.size(), 64, 256);
    EXPECT_EQ(whole.look(request), c.verdict);
    if (c.verdict == Verdict::complete) {
      ChunkedAhead followed(header.size(), 64, 256);
      EXPECT_EQ(followed.look(request + next), Verdict::complete);
      EXPECT_EQ(followed.length(), request.size());
    }
    ChunkedAhead bytewise(header.size(), 64, 256);
    Verdict last = Verdict::more;
    size_t at = header.size();
    for (; at <= request.size(); ++at) {
      last = bytewise.look(std::string_view(request).substr(0, at));
      if (last != Verdict::more) break;
    }
    EXPECT_EQ(last, c.verdict);
    if (c.verdict == Verdict::complete) {
      EXPECT_EQ(at, request.size());
      EXPECT_EQ(bytewise.length(), request.size());
    }
  }
}

// The resident set of this process in bytes.
size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
  }
  return 0;
}

TEST(HttpServer, BodiesBeyondTheLimitAreNotBuffered) {
  constexpr int kClients = 20;
  constexpr size_t kBody = size_t(5) << 20;
  // Every handler holds its request until all of them have read their bodies, so that all
  // bodies would be in memory at once if the server kept them.
  std::mutex mu;
  std::condition_variable cv;
  int haveRead = 0;
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        r.setBodyLimit(64 << 10);
        bodySummary(w, r);
        std::unique_lock lock(mu);
        ++haveRead;
        cv.notify_all();
        cv.wait_for(lock, 2 * kPatience, [&] { return haveRead == kClients; });
      },
      loopback());
  server.start();
  const std::string payload(kBody, 'm');

  size_t before = residentBytes();
  std::atomic<size_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      size_t now = residentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      Client c(server.port());
      c.send(post("/", kBody));
      c.send(payload);
      return c.read().body;
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), fmt::format("{} cut", 64 << 10));
  sampling = false;
  sampler.join();
  // Twenty whole bodies would be 100 MiB; what is kept is 20 × 64 KiB plus the threads'
  // stacks and the sanitizer's bookkeeping. The thread checker's shadow of every byte the
  // clients touch outweighs that, so its build does not measure.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - before, kClients * kBody / 4);
#endif
}

// A request with `body`, announced by its length or sent in chunks of `piece` bytes (with an
// extension and a trailer, as a client may).
std::string framedPost(std::string_view path, std::string_view body, bool chunked,
                       size_t piece = 16) {
  if (!chunked) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path,
                       body.size(), body);
  }
  std::string out =
      fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", path);
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    out += fmt::format("{:X}{}\r\n{}\r\n", part.size(), at == 0 ? ";part=1" : "", part);
  }
  return out + "0\r\nX-Summe: 1\r\n\r\n";
}

TEST(HttpServer, SmallBodiesArriveBeforeTheirHandlerRuns) {
  // One request handled at a time, and eight clients that send a sign-in's header and half
  // its body a byte at a time: the bodies are read by the pool's sets, so no handler runs for
  // them and a ninth client is answered at once; each body, once complete, gets its answer.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    HttpServerOptions o = loopback();
    o.maxConnections = 1;
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    auto enteredNow = [&] {
      std::lock_guard lock(mu);
      return entered;
    };
    HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          {
            std::lock_guard lock(mu);
            ++entered;
            cv.notify_all();
          }
          echo(w, r);
        },
        o);
    server.start();
    const std::string body = R"({"user":"anna","password":"Lange-Wiese-2026"})";
    const std::string request = framedPost("/login", body, chunked);
    const size_t header = request.find("\r\n\r\n") + 4;
    const size_t half = header + (request.size() - header) / 2;
    auto trickle = [](Client& c, std::string_view bytes) {
      for (char b : bytes) c.send(std::string_view(&b, 1));
    };
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<Client>(server.port()));
      slow.back()->send(std::string_view(request).substr(0, header));
      trickle(*slow.back(), std::string_view(request).substr(header, half - header));
    }
    Client quick(server.port());
    EXPECT_EQ(quick.get("/quick").body, "GET /quick q= body= tls=0 from=127.0.0.1:");
    EXPECT_EQ(enteredNow(), 1);
    for (auto& c : slow) {
      trickle(*c, std::string_view(request).substr(half));
      EXPECT_EQ(c->read().body, "POST /login q= body=" + body + " tls=0 from=127.0.0.1:");
    }
    EXPECT_EQ(enteredNow(), 9);

    // A longer body than the read-ahead is read as the handler asks, and its first bytes
    // reach the handler while the rest is still on its way.
    Client large(server.port());
    const std::string big =
        framedPost("/large", std::string((64 << 10) + 1, 'b'), chunked, 1 << 20);
    large.send(std::string_view(big).substr(0, 200));
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered == 10; }));
    }
    large.send(std::string_view(big).substr(200));
    EXPECT_EQ(large.read().status, 200);
    // One whose chunks pass the read-ahead only after some of them were read goes on from
    // there on its handler's thread.
    if (chunked) {
      const std::string many((100 << 10) + 7, 'm');
      Client c(server.port());
      c.send(framedPost("/many", many, true, 1000));
      EXPECT_EQ(c.read().body, "POST /many q= body=" + many + " tls=0 from=127.0.0.1:");
    }
  }
}

TEST(HttpServer, AWriteTheClientLetsStallEndsItsConnection) {
  // No write limit, but a short stall limit: a stream whose reader stops taking bytes ends,
  // and its handler learns so from its failed write.
  HttpServerOptions o = loopback();
  o.writeTimeout = 0ms;
  o.writeStallTimeout = 200ms;
  std::promise<int> blocks;
  HttpServer server(
      [&](ResponseWriter& w, Request&) {
        const std::string block(256 << 10, 'x');
        int n = 0;
        while (n < 4096 && w.write(block) && w.flush()) ++n;
        blocks.set_value(n);
      },
      o);
  server.start();
  Client c(server.port());
  c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  auto done = blocks.get_future();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_LT(done.get(), 4096);
}

TEST(HttpServer, AnswersNobodyReadsHoldOnlyTheirClientsShareOfMemory) {
  // Each answer is 32 MiB, far more than the sockets take (a few MiB); a client may have
  // 8 MiB of answers waiting, the server 40 MiB, and no write gives up by itself.
  HttpServerOptions o = loopback();
  o.writeTimeout = 0ms;
  o.writeStallTimeout = 0ms;
  o.maxAnswerBytesPerClient = 8 << 20;
  o.maxAnswerBytes = 40 << 20;
  const std::string big(32 << 20, 'x');
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> made;  // answers begun, by client address
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() != "/big") return echo(w, r);
        {
          std::lock_guard lock(mu);
          ++made[hostOfAddress(r.remoteAddr())];
          cv.notify_all();
        }
        w.write(big);
      },
      o);
  server.start();
  auto madeFor = [&](const std::string& ip, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return made[ip] == n; });
  };
  auto waitingAtLeast = [&](size_t bytes) {
    return eventually([&] { return server.answerBytesWaiting() >= bytes; }, kPatience);
  };
  const in_addr_t a = loopbackHost(2), b = loopbackHost(3), d = loopbackHost(4);
  auto first = std::make_unique<Client>(server.port(), nullptr, a);
  first->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(madeFor("127.0.0.2", 1));
  ASSERT_TRUE(waitingAtLeast(8 << 20));
  // Its next request waits for it to read; another address is served beside it, and one
  // with nothing waiting even once the server has its total waiting.
  Client second(server.port(), nullptr, a);
  second.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  Client other(server.port(), nullptr, b);
  other.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(madeFor("127.0.0.3", 1));
  ASSERT_TRUE(waitingAtLeast(40 << 20));
  Client third(server.port(), nullptr, d);
  EXPECT_EQ(third.get("/quick").status, 200);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(made["127.0.0.2"], 1);
  }
  // Once the first answer is gone, the waiting request gets its own.
  first->hangUp(true);
  EXPECT_TRUE(madeFor("127.0.0.2", 2));
}

TEST(HttpServer, AnswersNobodyReadsHoldNoThread) {
  // Two requests handled at once, and six clients that ask for an answer far larger than
  // the sockets take and never read it: the answers wait with their connections, not on
  // threads, so a seventh client is answered, and so is one of them once it reads, whole
  // and in order. Over TLS too, whose records of the answer wait in their place.
  TestCert cert;
  SSL_CTX* clientTls = cert.clientContext();
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i / 7) % 26);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    HttpServerOptions o = loopback();
    o.maxConnections = 2;
    o.writeTimeout = 0ms;
    o.writeStallTimeout = 0ms;
    if (tls) o.tls = TlsConfig::pem(cert.certPem, cert.keyPem);
    HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.path() == "/big") return (void)w.write(big);
          echo(w, r);
        },
        o);
    server.start();
    SSL_CTX* ctx = tls ? clientTls : nullptr;
    std::vector<std::unique_ptr<Client>> unread;
    for (int i = 0; i < 6; ++i) {
      unread.push_back(std::make_unique<Client>(server.port(), ctx, loopbackHost(2 + i)));
      unread.back()->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    Client quick(server.port(), ctx);
    EXPECT_EQ(quick.get("/quick").body,
              fmt::format("GET /quick q= body= tls={} from=127.0.0.1:", tls ? 1 : 0));
    Response r = unread[0]->read();
    EXPECT_TRUE(r.body == big);
    // Its connection serves its next request once the answer is out.
    EXPECT_EQ(unread[0]->get("/next").status, 200);
  }
  SSL_CTX_free(clientTls);
}

TEST(HttpServer, FileDownloadsNobodyReadsHoldNoThreadAndNoMemory) {
  // Two requests handled at once, and four clients that download a file far larger than the
  // sockets take without reading it: each file waits with its connection and is sent from
  // the file as its client reads, so a fifth client is answered beside them, the bytes
  // waiting in memory are those of headers at most, and each download gets its own bytes
  // once its client reads: whole, a range, and one whose connection ends after it.
  HttpServerOptions o = loopback();
  o.maxConnections = 2;
  o.writeTimeout = 0ms;
  o.writeStallTimeout = 0ms;
  testing::TempDir dir;
  const std::string content = writeTellingFile(dir, "big", 16 << 20);
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/file") return serveFileDownload(w, r, dir.file("big"), "gross.bin");
        echo(w, r);
      },
      o);
  server.start();
  struct Case {
    const char* extra;
    int status;
    size_t offset, length;
    bool closes;
  };
  const Case cases[] = {
      {"", 200, 0, content.size(), false},
      {"Range: bytes=1000-9000999\r\n", 206, 1000, 9000000, false},
      {"Range: bytes=-5000001\r\n", 206, content.size() - 5000001, 5000001, false},
      {"Connection: close\r\n", 200, 0, content.size(), true},
  };
  std::vector<std::unique_ptr<Client>> unread;
  for (const Case& c : cases) {
    unread.push_back(std::make_unique<Client>(server.port(), nullptr,
                                              loopbackHost(2 + int(unread.size())), 4096));
    unread.back()->send(fmt::format("GET /file HTTP/1.1\r\nHost: t\r\n{}\r\n", c.extra));
  }
  for (auto& c : unread) c->waitFor("\r\n\r\n");
  Client quick(server.port());
  EXPECT_EQ(quick.get("/quick").status, 200);
  EXPECT_LT(server.answerBytesWaiting(), size_t{64} << 10);
  for (size_t i = 0; i < unread.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.extra);
    Response r = unread[i]->read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.length));
    EXPECT_TRUE(r.body == content.substr(c.offset, c.length));
    if (c.closes) {
      EXPECT_TRUE(unread[i]->closedWithin(kPatience));
    } else {
      EXPECT_EQ(unread[i]->get("/next").status, 200);
    }
  }
  EXPECT_EQ(server.answerBytesWaiting(), 0u);
}

TEST(HttpServer, AFileThatShrinksOrAClientThatResetsEndsOnlyItsDownload) {
  // A file cut short while it goes out ends its answer short and closes the connection, so
  // the client notices; a client that resets its connection mid-file ends only its own. The
  // server serves on after both.
  HttpServerOptions o = loopback();
  o.writeTimeout = 0ms;
  o.writeStallTimeout = 0ms;
  testing::TempDir dir;
  const std::string content = writeTellingFile(dir, "shrinks", 16 << 20);
  writeTellingFile(dir, "stays", 16 << 20);
  HttpServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path() == "/shrinks" || r.path() == "/stays") {
          return serveFileDownload(w, r, dir.file(r.path().substr(1)), "gross.bin");
        }
        echo(w, r);
      },
      o);
  server.start();
  Client shrinking(server.port(), nullptr, loopbackHost(2), 4096);
  shrinking.send("GET /shrinks HTTP/1.1\r\nHost: t\r\n\r\n");
  shrinking.waitFor("\r\n\r\n");
  ASSERT_EQ(::truncate(dir.file("shrinks").c_str(), 8 << 20), 0);
  try {
    shrinking.read();
    ADD_FAILURE() << "the whole length arrived from a file cut to half";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connection closed");
  }
  for (int i = 0; i < 3; ++i) {
    Client resetting(server.port(), nullptr, loopbackHost(3), 4096);
    resetting.send("GET /stays HTTP/1.1\r\nHost: t\r\n\r\n");
    resetting.waitFor("\r\n\r\n");
    resetting.hangUp(true);
  }
  Client after(server.port());
  Response r = after.get("/stays");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), size_t{16} << 20);
  EXPECT_EQ(after.get("/after").status, 200);
}

TEST(HttpServer, CapsPerClientCountTheAddressATrustedProxyForwards) {
  // One request in flight per client, one connection per address. 127.0.0.2 is a trusted
  // proxy: its connections carry many clients, counted by the address it forwards. Anyone
  // else's header is ignored. A connection taken over leaves the counts where the
  // listener says so.
  for (const bool takenOverCounts : {true, false}) {
    SCOPED_TRACE(takenOverCounts);
    HttpServerOptions o = loopback();
    o.maxRequestsPerClient = 1;
    o.maxConnectionsPerClient = 1;
    o.trustedProxies = parseCIDRs("127.0.0.2/32");
    o.takenOverCountsPerClient = takenOverCounts;
    auto gate = std::make_shared<Gate>();
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    std::vector<std::unique_ptr<Conn>> links;
    HttpServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.path() == "/link") {
            auto conn = w.hijack();
            std::lock_guard lock(mu);
            links.push_back(std::move(conn));
            ++holding;
            cv.notify_all();
            return;
          }
          if (r.path() == "/hold") {
            {
              std::lock_guard lock(mu);
              ++holding;
              cv.notify_all();
            }
            gate->pass();
          }
          echo(w, r);
        },
        o);
    server.start();
    auto held = [&](int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kPatience, [&] { return holding == n; });
    };
    const in_addr_t proxy = loopbackHost(2), stranger = loopbackHost(3);
    auto hold = [&](in_addr_t from, std::string_view forwarded) {
      auto c = std::make_unique<Client>(server.port(), nullptr, from);
      c->send(
          fmt::format("GET /hold HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: {}\r\n\r\n", forwarded));
      return c;
    };
    auto viaProxy1 = hold(proxy, "10.0.0.1");
    auto viaProxy2 = hold(proxy, "203.0.113.9, 10.0.0.2");
    ASSERT_TRUE(held(2));
    auto again1 = hold(proxy, "10.0.0.1");
    EXPECT_EQ(again1->read().status, 429);
    // The header of a peer that is no proxy names nobody: it counts as itself.
    auto strangerHeld = hold(stranger, "10.0.0.1");
    ASSERT_TRUE(held(3));
    Client strangerAgain(server.port(), nullptr, stranger);
    EXPECT_TRUE(strangerAgain.closedWithin(kPatience));

    Client link(server.port(), nullptr, loopbackHost(4));
    link.send("GET /link HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(held(4));
    Client afterLink(server.port(), nullptr, loopbackHost(4));
    if (takenOverCounts) {
      EXPECT_TRUE(afterLink.closedWithin(kPatience));
    } else {
      EXPECT_EQ(afterLink.get("/after").status, 200);
    }
    gate->release();
    for (auto* c : {viaProxy1.get(), viaProxy2.get(), strangerHeld.get()}) {
      EXPECT_EQ(c->read().status, 200);
    }
    std::lock_guard lock(mu);
    links.clear();
  }
}

// A server whose /stream opens a pushed stream and hands it to the test, which plays the
// threads that push; every other path echoes. One request handled at a time, so that a
// quick client served beside an open stream shows that the stream holds no thread.
struct PushedFixture {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PushedStream> stream;
  std::unique_ptr<HttpServer> server;

  explicit PushedFixture(HttpServerOptions o = loopback()) {
    o.maxConnections = 1;
    server = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, Request& r) {
          if (r.path() != "/stream") return echo(w, r);
          w.header().set("Content-Type", "multipart/x-mixed-replace; boundary=b");
          auto s = w.pushStream(kPatience);
          std::lock_guard lock(mu);
          stream = std::move(s);
          cv.notify_all();
        },
        o);
    server->start();
  }
  std::shared_ptr<PushedStream> opened(Client& c) {
    c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    // The header goes out once the handler has returned and the stream writes.
    c.waitFor("\r\n\r\n");
    std::lock_guard lock(mu);
    return stream;
  }
  bool waitingAtMost(size_t bytes) { return server->answerBytesWaiting() <= bytes; }
};

// A piece numbered `n`: its number, then filler up to `size` bytes.
std::shared_ptr<const std::string> piece(int n, size_t size) {
  auto p = std::make_shared<std::string>(fmt::format("teil-{:04}:", n));
  p->resize(size, static_cast<char>('a' + n % 26));
  return p;
}

TEST(HttpServer, PushedPiecesReachASlowReaderWholeInOrderTheNewestWinning) {
  // A reader with a small receive buffer, and pieces pushed far faster than it reads: each
  // piece it gets is whole and newer than the one before, the last one pushed arrives, and at
  // most two pieces wait for it. Once the stream ends, the connection serves the next request.
  PushedFixture f;
  Client c(f.server->port(), nullptr, INADDR_ANY, 4096);
  std::shared_ptr<PushedStream> s = f.opened(c);
  ASSERT_NE(s, nullptr);
  Client quick(f.server->port());
  EXPECT_EQ(quick.get("/quick").status, 200);
  constexpr size_t kSize = 256 << 10;
  constexpr int kPieces = 60;
  auto reader = std::async(std::launch::async, [&] { return c.read(); });
  size_t mostWaiting = 0;
  for (int i = 0; i < kPieces; ++i) {
    EXPECT_TRUE(s->push("<", piece(i, kSize), ">"));
    mostWaiting = std::max(mostWaiting, f.server->answerBytesWaiting());
  }
  // The end drops a piece still waiting: it comes once the last one is out.
  EXPECT_TRUE(eventually([&] { return f.waitingAtMost(0); }, kPatience));
  s->end();
  EXPECT_FALSE(s->push("<", piece(kPieces, kSize), ">"));
  const Response r = reader.get();
  EXPECT_LE(mostWaiting, 2 * (kSize + 64));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "multipart/x-mixed-replace; boundary=b");
  ASSERT_TRUE(r.chunked);
  ASSERT_GE(r.chunkSizes.size(), 3u);
  size_t at = 0;
  int previous = -1;
  for (size_t i = 0; i + 1 < r.chunkSizes.size(); ++i) {
    ASSERT_EQ(r.chunkSizes[i], kSize + 2);
    const std::string part = r.body.substr(at, r.chunkSizes[i]);
    at += r.chunkSizes[i];
    const int n = std::stoi(part.substr(6, 4));
    EXPECT_GT(n, previous);
    EXPECT_EQ("<" + *piece(n, kSize) + ">", part);
    previous = n;
  }
  EXPECT_EQ(previous, kPieces - 1);
  EXPECT_EQ(c.get("/next").status, 200);
}

TEST(HttpServer, APushedStreamNobodyReadsHoldsTwoPiecesNoThreadAndEndsAtItsStall) {
  // A viewer that never reads: the stream holds at most the piece going out and one behind
  // it, another client is served meanwhile, and once the write stall time-out passes without
  // a byte taken the connection ends, the stream closes for its pushers and counts nothing.
  HttpServerOptions o = loopback();
  o.writeTimeout = 0ms;
  o.writeStallTimeout = 300ms;
  PushedFixture f(o);
  Client never(f.server->port(), nullptr, INADDR_ANY, 4096);
  std::shared_ptr<PushedStream> s = f.opened(never);
  ASSERT_NE(s, nullptr);
  constexpr size_t kSize = 4 << 20;
  for (int i = 0; i < 8 && s->open(); ++i) {
    s->push({}, piece(i, kSize), {});
    EXPECT_LE(f.server->answerBytesWaiting(), 2 * kSize + 512);
  }
  Client quick(f.server->port());
  EXPECT_EQ(quick.get("/quick").status, 200);
  EXPECT_TRUE(eventually([&] { return !s->open(); }, kPatience));
  EXPECT_FALSE(s->push({}, piece(9, 16), {}));
  EXPECT_TRUE(eventually([&] { return f.waitingAtMost(0); }, kPatience));
}

TEST(HttpServer, AViewerThatHangsUpMidPieceEndsItsPushedStream) {
  // Heard from the seat's set, with nothing pushed after the hang-up: by a FIN or a reset.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    PushedFixture f;
    auto c = std::make_unique<Client>(f.server->port(), nullptr, INADDR_ANY, 4096);
    std::shared_ptr<PushedStream> s = f.opened(*c);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->push({}, piece(0, 8 << 20), {}));
    c->waitFor("teil-0000");
    ASSERT_TRUE(s->open());
    c->hangUp(reset);
    EXPECT_TRUE(eventually([&] { return !s->open(); }, kPatience));
    EXPECT_TRUE(eventually([&] { return f.waitingAtMost(0); }, kPatience));
    Client next(f.server->port());
    EXPECT_EQ(next.get("/next").status, 200);
  }
}

TEST(HttpServer, ShutdownEndsAPushedStreamAfterThePieceGoingOut) {
  // A piece far larger than the sockets take is going out and another waits behind it when
  // shutdown begins: a viewer that reads within the grace gets the first piece whole and then
  // the stream's end, and the connection closes; one that never reads is cut off at the end
  // of the grace. Either way the stream is closed for its pushers.
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads during the grace" : "never reads");
    HttpServerOptions o = loopback();
    o.writeStallTimeout = 0ms;
    PushedFixture f(o);
    Client viewer(f.server->port(), nullptr, INADDR_ANY, 4096);
    std::shared_ptr<PushedStream> s = f.opened(viewer);
    ASSERT_NE(s, nullptr);
    constexpr size_t kSize = 8 << 20;
    ASSERT_TRUE(s->push({}, piece(0, kSize), {}));
    ASSERT_TRUE(s->push({}, piece(1, kSize), {}));
    auto finished = std::async(std::launch::async,
                               [&] { return f.server->shutdown(reads ? kPatience : 300ms); });
    if (reads) {
      const Response r = viewer.read();
      ASSERT_EQ(r.chunkSizes.size(), 2u);
      EXPECT_EQ(r.body, *piece(0, kSize));
      EXPECT_TRUE(viewer.closedWithin(kPatience));
      EXPECT_TRUE(finished.get());
    } else {
      EXPECT_FALSE(finished.get());
      EXPECT_THROW(viewer.read(), std::runtime_error);
    }
    EXPECT_FALSE(s->open());
    EXPECT_FALSE(s->push({}, piece(2, 16), {}));
  }
}

}  // namespace
}  // namespace pelkar
