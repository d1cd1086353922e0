#pragma once
// The client side of TLS over a connection of base/tcp.h, for wsDial: OpenSSL works on memory
// buffers here and never blocks on the network itself, so that one task may read (blocked in
// the plain connection, holding no lock) while others write, as a WebSocket link needs.

#include <chrono>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/tls_pin.h"

namespace pelkar {

// Runs the handshake over `plain` within `timeout` and returns the encrypted connection, which
// owns `plain`. `serverName` goes out as SNI (not for an address literal) and, without a pin,
// is the name the certificate must carry; with a pin only the pin decides (base/tls_pin.h).
// Throws Error: a refused pin gives its reason (kPinMismatch), other failures
// "TLS-Verbindung fehlgeschlagen: <reason>"; `plain` is closed then.
std::unique_ptr<Conn> tlsClient(std::unique_ptr<Conn> plain, const ClientTLS& tls,
                                const std::string& serverName, std::chrono::milliseconds timeout);

}  // namespace pelkar
