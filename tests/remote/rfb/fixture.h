#pragma once
// A scripted RFB peer on a loopback port: a thread that accepts one connection and runs a
// script over it, for the client's and the host's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/tcp.h"
#include "remote/rfb/rfb.h"

namespace pelkar::rfbtest {

// Runs `script` on the first connection to address(); result() rethrows what it threw.
class ScriptedServer {
 public:
  using Script = std::function<void(Conn&, rfbReader&)>;
  explicit ScriptedServer(Script script) {
    done_ = std::async(std::launch::async, [this, script = std::move(script)] {
      std::unique_ptr<Conn> c = l_.accept();
      rfbReader r(*c, 4096);
      try {
        script(*c, r);
      } catch (...) {
        c->close();
        throw;
      }
      // The client decides when the connection ends.
      char b;
      try {
        c->setReadTimeout(std::chrono::seconds(60));
        while (c->read(&b, 1) > 0) {
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~ScriptedServer() {
    l_.close();
    if (done_.valid()) done_.wait();
  }
  std::string address() const { return l_.address(); }
  void result() { done_.get(); }

 private:
  TcpListener l_{"127.0.0.1:0"};
  std::future<void> done_;
};

inline std::string u16s(uint16_t v) {
  std::string s;
  rfbPut16(s, v);
  return s;
}
inline std::string u32s(uint32_t v) {
  std::string s;
  rfbPut32(s, v);
  return s;
}

// The server's side of a 3.8 handshake with security None up to ServerInit of w × h; reads the
// client's 40-byte set-up and its first request.
inline void serverUpToInit(Conn& c, rfbReader& r, uint16_t w, uint16_t h) {
  c.write("RFB 003.008\n");
  EXPECT_EQ(r.bytes(12), "RFB 003.008\n");
  c.write(std::string("\x01\x01", 2));
  EXPECT_EQ(r.u8(), 1);
  c.write(u32s(0));
  EXPECT_EQ(r.u8(), 1);  // shared
  c.write(u16s(w) + u16s(h) + rfbDefaultPF.wire() + u32s(4) + "Test");
  std::string setup = r.bytes(40);
  EXPECT_EQ(setup.substr(4, 16), rfbDefaultPF.wire());
  EXPECT_EQ(setup.substr(20, 4), std::string("\x02\x00\x00\x04", 4));
  EXPECT_EQ(setup.substr(24), u32s(16) + u32s(1) + u32s(0) + u32s(uint32_t(-223)));
  std::string req = r.bytes(10);
  EXPECT_EQ(req, std::string("\x03\x00\x00\x00\x00\x00", 6) + u16s(w) + u16s(h));
}

inline std::string rectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t enc) {
  return u16s(x) + u16s(y) + u16s(w) + u16s(h) + u32s(uint32_t(enc));
}

}  // namespace pelkar::rfbtest
