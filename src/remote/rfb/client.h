#pragma once
// The RFB client: dials a VNC server (this program's host, macOS screen sharing or any other),
// authenticates with None, VNC Authentication, Apple Remote Desktop or the program's own
// type 129, keeps a copy of the remote screen (Raw, CopyRect, ZRLE, DesktopSize) and sends
// the technician's input.
//
// Threads: after rfbDialOpt one thread runs run(), one calls inject() and one snapshot() and
// size(); Close() may come from any of them or another. Each message goes out in one
// uninterrupted write; snapshot() never sees half a rectangle and never waits on the network.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "platform/screen.h"
#include "remote/rfb/rfb.h"
#include "remote/rfb/zrle.h"

namespace pelkar {

// What run() throws after the client's own Close(), so that a caller can tell it apart from a
// connection the server ended (any other Error).
class rfbClosed : public Error {
 public:
  rfbClosed() : Error("Verbindung wurde geschlossen") {}
};

class rfbClient {
 public:
  // The handshake over a connection that is already open (rfbDialOpt dials one): version,
  // security, ServerInit, the client set-up and the first full update request. The whole of
  // it must end before `deadline`; a stop request on `abort` closes the connection. Throws
  // Error with the German message of what failed; the connection is then closed.
  static std::unique_ptr<rfbClient> handshake(std::unique_ptr<Conn> conn, std::string_view password,
                                              const rfbPeer& peer, std::string_view ardUser,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token abort = {});
  ~rfbClient();

  // The message loop: decodes every update into the picture and asks for the next one 40 ms
  // after it. Returns only by throwing: rfbClosed after Close(), else the error that ended it.
  void run();
  // A copy of the picture when an update completed since the last call; else nothing.
  std::optional<rgbaPicture> snapshot();
  // The same scaled to at most maxW pixels wide (scaleDown) into `out`, whose buffer is reused:
  // the size of the whole picture, or nothing (and `out` untouched) when nothing changed.
  std::optional<std::pair<int, int>> snapshotInto(rgbaPicture& out, int maxW);
  std::pair<int, int> size();
  // Pointer and key messages for the events, in order; throws the first failed send.
  void inject(const std::vector<rcEvent>& events);
  void Close();
  // The pause after each update before the next request (rfbPace); fuzzing shortens it.
  void setPace(std::chrono::milliseconds pace) { pace_ = pace; }

 private:
  explicit rfbClient(std::unique_ptr<Conn> conn);
  void doHandshake(std::string_view password, std::string_view ardUser);
  void send(std::string_view bytes);
  void request(bool incremental);
  void rect();
  void pointer();
  void key(uint32_t sym, bool down);

  std::unique_ptr<Conn> conn_;
  rfbReader br_;
  std::mutex wmu_;
  std::mutex imu_;
  rgbaPicture img_;
  bool dirty_ = false;
  rfbZrleDecoder zr_;
  uint8_t mask_ = 0;
  int mx_ = 0, my_ = 0;
  rfbPeer peer_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds pace_ = rfbPace;
};

// Dials `address` ("host:port") within `timeout`, then runs the handshake under a deadline of
// 100 s (which covers a consent question on the host); `abort` ends both at once. On success
// the connection has no deadline left. Throws Error; a failed dial reads "<address> nicht
// erreichbar – VPN verbunden, Gerät eingeschaltet und Fernwartung eingerichtet? (<reason>)".
std::unique_ptr<rfbClient> rfbDialOpt(std::string_view address, std::string_view password,
                                      std::chrono::milliseconds timeout, const rfbPeer& peer,
                                      std::stop_token abort = {}, std::string_view ardUser = {});

}  // namespace pelkar
