// The RFB host on anything a viewer may send: the type-129 message (its length, its JSON,
// signed with the right MAC so that the session goes on), then client messages of every type,
// SetEncodings and SetPixelFormat included. Input: a u16 JSON length, the JSON, the client
// messages. Only Error (the session's end) may leave it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/rfb/host.h"
#include "remote/rfb/sim_screen.h"
#include "rfb_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t n = size >= 2 ? size_t(uint8_t(in[0]) << 8 | uint8_t(in[1])) : 0;
  const std::string json = in.substr(std::min<size_t>(2, size), n);
  const std::string rest = in.size() > 2 + json.size() ? in.substr(2 + json.size()) : "";
  int stage = 0;
  fuzz::MemConn conn([&](const std::string& written) -> std::string {
    switch (stage++) {
      case 0:
        return "RFB 003.008\n\x81";
      case 1: {
        // The challenge follows the version (12 bytes) and the offered types (3 bytes).
        if (written.size() < 31) return "";
        std::string m;
        rfbPut16(m, uint16_t(json.size()));
        m += json;
        m += rfbMAC("pw", written.substr(15, 16), json);
        m += '\x01';
        return m + rest;
      }
      default:
        return "";
    }
  });
  rfbHostCfg cfg;
  cfg.Password = "pw";
  rfbGuard guard;
  try {
    rfbHostConn(conn, "127.0.0.1", cfg, guard,
                [] { return std::make_unique<simScreen>(80, 48, 10, 10, 0); });
  } catch (const Error&) {
  }
  return 0;
}
