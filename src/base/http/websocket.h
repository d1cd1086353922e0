#pragma once
// WebSocket links (RFC 6455, version 13, no subprotocol, no extension): the remote-control
// gateway and the telephone-system simulator accept them as the server side (wsAccept), the
// device service and the session worker dial them as the client side (wsDial). Frames go out whole,
// one frame per message; fragmented messages are reassembled on reading, pings are answered inside
// the reader, and one frame or message may hold at most kWsMaxMessage bytes.
//
// Threads: any number of tasks may write to one wsConn at once (each frame leaves whole);
// exactly one task reads it. Close may come from any task and ends a Read blocked in another.
// Over a server-side TLS connection the transport itself allows no overlapping calls, so
// there the owner keeps reading and writing apart.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/tls_pin.h"

namespace pelkar {

inline constexpr uint64_t kWsMaxMessage = 25'165'824;  // 24 MiB

inline constexpr uint8_t kWsContinuation = 0;
inline constexpr uint8_t kWsText = 1;
inline constexpr uint8_t kWsBinary = 2;
inline constexpr uint8_t kWsClose = 8;
inline constexpr uint8_t kWsPing = 9;
inline constexpr uint8_t kWsPong = 10;

// One data message; `op` kWsClose (with no data) when the peer sent a close frame.
struct wsMessage {
  uint8_t op = 0;
  std::string data;
};

// One open WebSocket connection. Its owner (whoever got it from wsAccept or wsDial) calls
// Close; the destructor closes the network connection too, without a close frame.
class wsConn {
 public:
  // Takes over `c`; `pending` are bytes already read from it that come first (the rest of a
  // handshake answer). `client`: this side dials, masks what it writes and accepts frames
  // with and without mask; the server side refuses unmasked frames.
  wsConn(std::unique_ptr<Conn> c, bool client, std::string pending = {});
  ~wsConn();
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // Blocks until one whole data message arrived (text or binary; a continuation that follows
  // no unfinished message comes back with op 0) and returns it; a close frame gives op
  // kWsClose. Throws Error: the network's (end of stream included: "Verbindung vom Gegenüber
  // beendet"), "Nachricht zu groß", "Client-Frame nicht maskiert", "unbekannter Opcode". The
  // connection stays open after an error; the owner decides.
  wsMessage Read() { return Read(std::string()); }
  // The same, with a data message's bytes read into the room `room` holds (its content is
  // overwritten): a reader that gets its buffers back allocates nothing per message, nor
  // fills the bytes its buffer already holds before reading into them.
  wsMessage Read(std::string room);
  // One complete frame. Throws Error "Verbindung geschlossen" after Close (nothing written)
  // and the network's error otherwise; the frame may then be half out, so the connection is
  // closed as by Close, without a close frame (a blocked Read ends, later writes fail). The
  // write limit (20 s) counts for each 256 KiB of the frame.
  void writeFrame(uint8_t op, std::string_view data);
  void WriteText(std::string_view data) { writeFrame(kWsText, data); }
  void WriteBinary(std::string_view data) { writeFrame(kWsBinary, data); }
  // The point after which a blocked Read fails with std::errc::timed_out; a default
  // time_point waits without limit.
  void SetReadDeadline(std::chrono::system_clock::time_point t);
  // Sends an empty close frame once (1 s at most) and closes the network connection (every
  // call does the latter).
  void Close();

  bool client() const { return client_; }
  const std::string& remoteAddr() const { return c_->remoteAddr(); }

 private:
  void fill(size_t n);  // until at least n bytes are buffered
  size_t readSome(char* buf, size_t size);
  // Reads `len` bytes of payload into `out` from `start` on, overwriting what it holds there.
  void readPayload(std::string& out, size_t start, size_t len);
  void writePieces(std::string_view bytes);  // under wmu_

  std::unique_ptr<Conn> c_;
  std::string rbuf_;  // bytes read ahead, from rpos_ on
  size_t rpos_ = 0;
  const bool client_;
  std::mutex wmu_;
  bool closed_ = false;  // under wmu_
  std::chrono::system_clock::time_point readDeadline_{};
  // The message being collected across frames.
  std::string msg_;
  uint8_t msgOp_ = 0;
  bool collecting_ = false;
};

// The "Sec-WebSocket-Accept" value of a key: base64 of SHA-1 over key + the protocol's GUID.
std::string wsAcceptKey(std::string_view key);

// Upgrades the request inside its handler. On success the handler owns the returned
// server-side connection; on failure the answer of the refusal has been written where there
// is one and Error says why: 400 "WebSocket erforderlich" ("kein WebSocket"), 400
// "ungültige WebSocket-Anfrage" ("ungültige Anfrage"), 500 "Hijack nicht möglich" ("kein
// Hijacker"); a failing 101 closes the connection and gives the network's error.
std::unique_ptr<wsConn> wsAccept(ResponseWriter& w, Request& r);

// Dials `raw` ("ws", "http": plain; "wss", "https": TLS; no port: 80 or 443) and performs
// the client handshake within `timeout`. `hdr` adds request headers; `tls` replaces the
// default TLS settings (TLS 1.2 at least, the system's roots and the host name), for a pin.
// Throws Error: the network's or the TLS reason (a refused pin gives kPinMismatch), or
// "WebSocket abgelehnt: <status> <body>" for any answer but a correct 101.
std::unique_ptr<wsConn> wsDial(const std::string& raw,
                               const std::map<std::string, std::vector<std::string>>& hdr,
                               const std::optional<ClientTLS>& tls,
                               std::chrono::milliseconds timeout);

}  // namespace pelkar
