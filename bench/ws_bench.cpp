// The WebSocket reader on the gateway's hot path: 1 MiB binary messages from a masking client
// through wsConn::Read over loopback, beside reading the same bytes from a socket and
// unmasking them in a plain loop (target <= 1.5).
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/http/websocket.h"
#include "base/tcp.h"
#include "bench_support.h"

namespace pelkar {
namespace {

constexpr size_t kMessage = 1 << 20;
constexpr int kMessages = 64;

// kMessages masked binary frames as a client sends them.
std::string clientFrames() {
  const std::string payload = randomBytes(kMessage);
  std::string out;
  out.reserve(kMessages * (kMessage + 14));
  for (int i = 0; i < kMessages; ++i) {
    const std::string key = randomBytes(4);
    out += char(0x82);
    out += char(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) out += char(uint64_t(kMessage) >> s);
    out += key;
    const size_t at = out.size();
    out += payload;
    for (size_t j = 0; j < kMessage; ++j) out[at + j] = char(out[at + j] ^ key[j & 3]);
  }
  return out;
}

// Sends `bytes` to a fresh connection and runs `receive` on the accepted end.
template <class F>
void overLoopback(const std::string& bytes, F receive) {
  TcpListener l("127.0.0.1:0");
  std::jthread sender([&] {
    try {
      std::unique_ptr<Conn> c = tcpDial(l.address(), std::chrono::seconds(10));
      c->write(bytes);
      char b;
      c->read(&b, 1);  // until the receiver is done
    } catch (const std::exception&) {
      // The receiver hung up; it reports what it got.
    }
  });
  std::unique_ptr<Conn> c = l.accept();
  receive(std::move(c));
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  const std::string frames = clientFrames();
  size_t sink = 0;
  const double ours = bench::bestSeconds(
      [&] {
        overLoopback(frames, [&](std::unique_ptr<Conn> c) {
          Conn* raw = c.get();
          wsConn ws(std::move(c), false);
          for (int i = 0; i < kMessages; ++i) {
            wsMessage m = ws.Read();
            sink += m.data.size() + uint8_t(m.data[kMessage / 2]);
          }
          raw->close();
        });
      },
      5);
  const double plain = bench::bestSeconds(
      [&] {
        overLoopback(frames, [&](std::unique_ptr<Conn> c) {
          // The floor: the frames' bytes into one message buffer each, unmasked byte by byte.
          std::string buf(kMessage + 14, '\0');
          for (int i = 0; i < kMessages; ++i) {
            size_t have = 0;
            while (have < buf.size()) have += c->read(buf.data() + have, buf.size() - have);
            const unsigned char* key = reinterpret_cast<const unsigned char*>(buf.data()) + 10;
            char* p = buf.data() + 14;
            for (size_t j = 0; j < kMessage; ++j) p[j] = char(p[j] ^ key[j & 3]);
            sink += uint8_t(p[kMessage / 2]);
          }
          c->close();
        });
      },
      5);
  const double mb = double(frames.size()) / 1e6;
  std::printf("ws benchmark: %d binary messages of 1 MiB from a masking client over loopback\n",
              kMessages);
  std::printf("  wsConn::Read:                 %8.1f ms (%.0f MB/s)\n", ours * 1e3, mb / ours);
  std::printf("  socket read + unmask loop:    %8.1f ms (%.0f MB/s)\n", plain * 1e3, mb / plain);
  std::printf("  ratio %.2f (target <= 1.5)  [%zu]\n", ours / plain, sink % 7);
  return 0;
}
