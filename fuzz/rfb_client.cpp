// The RFB client on anything a server may send after a fixed handshake (3.8, security None, a
// 64 × 48 screen): every message type, Raw, CopyRect, ZRLE with every sub-encoding and
// DesktopSize. Only Error may leave the message loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/rfb/client.h"
#include "rfb_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  std::string in = std::string("RFB 003.008\n\x01\x01\0\0\0\0", 18);
  rfbPut16(in, 64);
  rfbPut16(in, 48);
  in += rfbDefaultPF.wire();
  rfbPut32(in, 0);
  in.append(reinterpret_cast<const char*>(data), size);
  auto conn = std::make_unique<fuzz::MemConn>(fuzz::once(std::move(in)));
  std::unique_ptr<rfbClient> c;
  try {
    c = rfbClient::handshake(std::move(conn), "", rfbPeer{}, "",
                             std::chrono::steady_clock::now() + std::chrono::seconds(10));
  } catch (const Error&) {
    return 0;
  }
  c->setPace(std::chrono::milliseconds(0));
  try {
    c->run();
  } catch (const Error&) {
  }
  (void)c->snapshot();
  return 0;
}
