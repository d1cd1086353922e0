#include "base/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "base/error.h"
#include "support/ports.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;

std::string readN(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = c.read(out.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

struct Pair {
  TcpListener l{"127.0.0.1:0"};
  std::unique_ptr<Conn> client, server;
  Pair() {
    auto accepted = std::async(std::launch::async, [&] { return l.accept(); });
    client = tcpDial(l.address(), milliseconds(2000));
    server = accepted.get();
  }
};

TEST(Tcp, CarriesBytesBothWaysAndSeesThePeersEnd) {
  Pair p;
  EXPECT_EQ(p.client->remoteAddr(), p.l.address());
  EXPECT_EQ(p.server->remoteAddr().rfind("127.0.0.1:", 0), 0u);
  std::string big(1 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] { p.client->write(big); });
  EXPECT_EQ(readN(*p.server, big.size()), big);
  writer.get();
  p.server->write("ok");
  EXPECT_EQ(readN(*p.client, 2), "ok");
  p.server.reset();  // the peer goes away: the end of the stream, not an error
  char b;
  EXPECT_EQ(p.client->read(&b, 1), 0u);
}

TEST(Tcp, ReadTimeoutAndLocalCloseAreToldApart) {
  Pair p;
  p.client->setReadTimeout(milliseconds(50));
  char b;
  try {
    p.client->read(&b, 1);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  // A read blocked without a limit ends as soon as another thread closes the connection.
  p.client->setReadTimeout(milliseconds(0));
  auto reader = std::async(std::launch::async, [&]() -> std::error_code {
    try {
      p.client->read(&b, 1);
    } catch (const Error& e) {
      return e.code();
    }
    return {};
  });
  std::this_thread::sleep_for(milliseconds(50));
  p.client->close();
  EXPECT_EQ(reader.get(), std::errc::operation_canceled);
  EXPECT_THROW(p.client->write("x"), Error);
  // The far side sees the end of the stream.
  EXPECT_EQ(p.server->read(&b, 1), 0u);
}

TEST(Tcp, ListenerCloseEndsAcceptAndDialFailsOnAClosedPort) {
  // The port stays held after the listener has gone, so that no test beside listens there.
  const pelkar::testing::HeldPort held;
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  {
    TcpListener l(addr);
    auto acc = std::async(std::launch::async, [&] { return l.accept(); });
    std::this_thread::sleep_for(milliseconds(50));
    l.close();
    EXPECT_THROW(acc.get(), Error);
  }
  EXPECT_THROW(tcpDial(addr, milliseconds(2000)), Error);
  EXPECT_THROW(TcpListener("127.0.0.1:notaport"), Error);
}

// Tests hand a child a port held for it (tests/support/ports.h): our listener must take such a
// port, also again after a restart with a closed connection left behind, while a socket
// without SO_REUSEADDR stays off it and a dial is refused until someone listens.
TEST(Tcp, AListenerTakesAHeldPortAlsoAfterARestart) {
  const pelkar::testing::HeldPort held;
  const std::string addr = "127.0.0.1:" + std::to_string(held.port());
  EXPECT_THROW(tcpDial(addr, milliseconds(2000)), Error);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TcpListener l(addr);
    auto accepted = std::async(std::launch::async, [&] { return l.accept(); });
    auto client = tcpDial(addr, milliseconds(2000));
    auto server = accepted.get();
    server->write("x");
    EXPECT_EQ(readN(*client, 1), "x");
    server->close();  // the listener's side ends first and keeps the closed connection
  }
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(held.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
}

}  // namespace
}  // namespace pelkar
