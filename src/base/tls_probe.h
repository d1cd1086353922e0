#pragma once
// Reads the certificate a TLS server presents, without judging it: the chain is not verified,
// so expired, self-signed and mismatched certificates are read like any other. For watching
// when certificates run out, never for deciding whom to trust.
//
// Blocking; safe to call from several threads at once (each call has its own connection).

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace pelkar {

struct PeerCert {
  Time notAfter;        // end of validity, UTC
  std::string issuer;   // the issuer's common name, else its organisation names joined ", "
  std::string subject;  // the subject's common name; may be empty
};

struct TlsProbeLimits {
  // Name resolution, connection and handshake together.
  std::chrono::milliseconds handshake{6000};
  // The whole call.
  std::chrono::milliseconds total{8000};
};

// Connects to `address` ("host:port", "[v6]:port") and completes a TLS handshake, sending the
// host as server name unless it is an IP address. Returns the first peer certificate. Throws
// Error with a German text naming the cause (the system's words for network and TLS faults,
// "Zeitüberschreitung …" when a limit passed, "Vorgang abgebrochen" once `stop` is requested,
// "kein Zertifikat" when the server sent none). Texts are valid UTF-8.
PeerCert probeTlsCert(std::stop_token stop, std::string_view address, TlsProbeLimits limits = {});

}  // namespace pelkar
