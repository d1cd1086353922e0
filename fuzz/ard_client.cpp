// The client side of Apple Remote Desktop authentication on any group message a host may
// send: implausible parameters are refused before any arithmetic, and only Error leaves it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/rfb/ard.h"
#include "rfb_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  fuzz::MemConn conn(fuzz::once(std::string(reinterpret_cast<const char*>(data), size)));
  rfbReader r(conn, 4096);
  try {
    ardClientAuth(r, conn, "it", "geheim");
  } catch (const Error&) {
  }
  return 0;
}
