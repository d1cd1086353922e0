#pragma once
// A connection over memory for the framing tests: reads give the bytes it was made with (in
// pieces of at most `piece` bytes), then the end of the stream; writes are recorded.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/http.h"

namespace pelkar::testing {

// Used by one thread at a time; a test whose connection another thread closes waits for
// `closed` before it reads what was written.
struct MemWire {
  std::string in;
  size_t pos = 0;
  std::string out;
  int writes = 0;
  size_t longestWrite = 0;
  int failWrite = -1;  // the number of the write (from 0) that fails with a time-out
  std::atomic<bool> closed = false;
  int closes = 0;
};

class MemConn : public Conn {
 public:
  MemConn(std::shared_ptr<MemWire> wire, size_t piece = 1 << 20)
      : wire_(std::move(wire)), piece_(piece) {}
  size_t read(char* buf, size_t size) override {
    if (wire_->closed) throw Error("geschlossen");
    const size_t n = std::min({size, piece_, wire_->in.size() - wire_->pos});
    std::memcpy(buf, wire_->in.data() + wire_->pos, n);
    wire_->pos += n;
    return n;
  }
  void write(std::string_view data) override {
    if (wire_->closed) throw Error("geschlossen");
    if (wire_->writes == wire_->failWrite) {
      throw Error("Zeitüberschreitung beim Schreiben", std::make_error_code(std::errc::timed_out));
    }
    wire_->out.append(data);
    wire_->longestWrite = std::max(wire_->longestWrite, data.size());
    ++wire_->writes;
  }
  void close() override {
    wire_->closed = true;
    ++wire_->closes;
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  const std::string& remoteAddr() const override { return addr_; }
  bool tls() const override { return false; }

 private:
  std::shared_ptr<MemWire> wire_;
  size_t piece_;
  std::string addr_ = "127.0.0.1:1";
};

// One frame as a peer would send it; `announce` replaces the real length in the header (the
// payload is left out then) for frames that must fail before their payload is read.
inline std::string wsFrame(uint8_t op, bool fin, std::string_view payload, bool masked,
                           std::optional<uint64_t> announce = std::nullopt) {
  std::string f;
  f += char((fin ? 0x80 : 0) | op);
  const uint64_t len = announce.value_or(payload.size());
  const char m = masked ? char(0x80) : 0;
  if (len < 126) {
    f += char(m | char(len));
  } else if (len <= 0xffff) {
    f += char(m | 126);
    f += char(len >> 8);
    f += char(len);
  } else {
    f += char(m | 127);
    for (int s = 56; s >= 0; s -= 8) f += char(len >> s);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  if (announce) return f;
  const size_t at = f.size();
  f.append(payload);
  if (masked) {
    for (size_t i = 0; i < payload.size(); ++i) f[at + i] = char(f[at + i] ^ key[i & 3]);
  }
  return f;
}

}  // namespace pelkar::testing
