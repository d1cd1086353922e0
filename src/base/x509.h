#pragma once
// Certificates of our own making and the reading of the ones we made: ECDSA P-256 keys, a
// certificate authority, server certificates signed by it or by themselves, names as IP or
// DNS entries. The server's own certificate and the remote-control gateway's authority both
// come from here. OpenSSL stays inside the .cpp; certificates travel as PEM text or DER bytes.
//
// Every function is safe to call from any thread. Failures throw Error beginning "TLS: ".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

struct CertSpec {
  enum class Basic {
    kNone,   // no basic-constraints extension
    kCA,     // critical, CA, no path length limit; key usage certificate and CRL signing
    kNotCA,  // critical "CA:FALSE"
  };
  std::string commonName;
  std::string organisation;  // left out when empty
  // In the given order: each that parses as an IP address as an IP entry, every other
  // non-empty one as a DNS entry. None: no alternative-name extension.
  std::vector<std::string> names;
  Time notBefore, notAfter;
  // The serial number; nothing gives 15 random bytes.
  std::optional<int64_t> serial;
  Basic basic = Basic::kNone;
  // Leaves (anything but kCA) carry the critical key usage "digital signature" and the
  // extended key usage "server authentication".
};

// A certificate with its own new private key.
struct CertAndKey {
  std::string certPem;  // one "CERTIFICATE" block
  std::string certDer;
  std::string keyPem;  // SEC 1, "EC PRIVATE KEY"
  std::string keyDer;  // SEC 1 DER
};

// Makes a new P-256 key and a certificate for it, signed by `issuer` (its certificate and
// key) or, when there is none, by itself.
CertAndKey makeCert(const CertSpec& spec, const CertAndKey* issuer = nullptr);

// The SEC 1 DER key turned into its PEM block; throws Error when it is no EC private key.
std::string ecKeyPemFromDer(std::string_view der);
// The SEC 1 DER of an EC private key's PEM ("EC PRIVATE KEY" or PKCS #8); throws Error.
std::string ecKeyDerFromPem(std::string_view pem);

// The DER bytes of every "CERTIFICATE" block of a PEM text, in order; other blocks are
// skipped. A block that does not decode ends the list.
std::vector<std::string> pemCertificates(std::string_view pem);
// The PEM block of DER certificate bytes.
std::string certPemFromDer(std::string_view der);

// Whether DER bytes parse as a certificate.
bool certParses(std::string_view der);
// The end of a certificate's validity; nothing when it does not parse.
std::optional<Time> certNotAfter(std::string_view der);
// Whether a PEM key belongs to a DER certificate.
bool certMatchesKey(std::string_view certDer, std::string_view keyPem);
// Whether `leafDer` verifies against the roots `rootsDer` at `now` for server
// authentication, with no intermediate certificates and no host-name check. The reason of a
// refusal goes to `why` when given.
bool certVerifies(std::string_view leafDer, const std::vector<std::string>& rootsDer,
                  const Time& now, std::string* why = nullptr);

// The calendar date `years` on at the same time of day (29 February to 1 March).
Time addCalendarYears(const Time& t, int years);

}  // namespace pelkar
