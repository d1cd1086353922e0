// Arbitrary bytes as the frames a peer sends, read by the server side and by the client side.
// Beyond "does not crash": every message handed out is a data message (or the close) within
// the size limit, and every error is one of the reader's own or the end of the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/websocket.h"

namespace {

using namespace pelkar;

// The input in small pieces, then its end; writes (pongs) are kept and dropped.
class FuzzConn : public Conn {
 public:
  explicit FuzzConn(std::string_view in) : in_(in) {}
  size_t read(char* buf, size_t size) override {
    const size_t n = std::min({size, in_.size() - pos_, size_t(977)});
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void write(std::string_view data) override { written_ += data.size(); }
  void close() override {}
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  const std::string& remoteAddr() const override { return addr_; }
  bool tls() const override { return false; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  size_t written_ = 0;
  std::string addr_ = "127.0.0.1:1";
};

bool known(std::string_view why) {
  return why == "Nachricht zu groß" || why == "Client-Frame nicht maskiert" ||
         why == "unbekannter Opcode" || why == "Verbindung vom Gegenüber beendet";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool client : {false, true}) {
    wsConn ws(std::make_unique<FuzzConn>(in), client);
    for (int i = 0; i < 64; ++i) {
      try {
        wsMessage m = ws.Read();
        if (m.data.size() > kWsMaxMessage) std::abort();
        if (m.op != kWsContinuation && m.op != kWsText && m.op != kWsBinary && m.op != kWsClose) {
          std::abort();
        }
        if (m.op == kWsClose) break;
      } catch (const Error& e) {
        if (!known(e.what())) std::abort();
        break;
      }
    }
  }
  return 0;
}
