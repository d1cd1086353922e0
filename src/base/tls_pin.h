#pragma once
// Client-side TLS towards a server that runs its own certificate authority: the client keeps
// the SHA-256 fingerprint of that authority (a "pin") and accepts the server only when the
// presented chain carries the pinned certificate and the leaf verifies against it. The host
// name in the address does not matter then. Used by every client of the remote-control
// gateway through the libcurl wrapper (base/http_exchange.h) and through TLS dials, which
// apply the same settings to their OpenSSL context.

#include <string>
#include <string_view>

namespace pelkar {

inline constexpr std::string_view kPinMismatch =
    "Zertifikat des Gateways passt nicht zum hinterlegten Fingerabdruck (Pinning)";

// The fingerprint of a certificate: SHA-256 of its DER bytes, 64 lower-case hex digits.
std::string fpOf(std::string_view der);

// The client's TLS settings: TLS 1.2 at least; with an empty pin the ordinary verification
// against the system's roots and the host name.
struct ClientTLS {
  std::string pin;  // normalised: lower case, without ":" and blanks
  bool pinned() const { return !pin.empty(); }
};

// The settings for a pin as the operator wrote it ("AB:CD …" and "abcd…" are the same pin).
ClientTLS pinTLS(std::string_view pin);

// Applies the settings to an OpenSSL client context (an SSL_CTX*; kept as void* so that
// OpenSSL stays out of this header): the minimum version and, for a pin, the check below in
// place of the ordinary verification, run during each handshake:
//   no certificate: "kein Zertifikat"; none of the presented certificates has the pinned
//   fingerprint: kPinMismatch; the leaf itself pinned: accepted; else the leaf must verify
//   against the pinned ones (now, server authentication, no intermediates, no host name).
// A pinned client must also switch off its host-name check (libcurl: VERIFYHOST 0).
void applyClientTLS(void* sslCtx, const ClientTLS& tls);

// The reason of the last refusal by a pin check on this thread, cleared by the call; "" when
// there was none. Handshakes run on the caller's thread, so the caller of a failed
// connection asks here for the reason to report instead of the library's generic text.
std::string takePinFailure();

}  // namespace pelkar
