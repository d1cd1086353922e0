#pragma once
// The server's own certificate for "--tls auto": a self-signed ECDSA P-256 certificate for
// this machine's names and addresses, kept encrypted in the data directory ("tls.enc",
// purpose "tls") with a plain copy for distribution ("zertifikat.cer", 0644). A start
// reuses it until it ends within 30 days, then makes a new one.

#include <string>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

class DataDir;

inline constexpr std::string_view kTlsFile = "tls.enc";
inline constexpr std::string_view kTlsCertCopy = "zertifikat.cer";
inline constexpr std::string_view kTlsPurpose = "tls";

struct AutoTLS {
  std::string certPem, keyPem;
  std::string fingerprint;  // SHA-256 of the certificate's DER bytes, 64 upper-case hex digits
};

// The certificate names: "localhost", then the host name as reported and in lower case;
// the addresses: 127.0.0.1, ::1, then every interface address that is neither loopback
// nor link-local.
struct LocalNames {
  std::vector<std::string> names, addresses;
};
LocalNames localNames();

// Loads or renews the certificate (see above) under the 32-byte data key, at `now`. Throws
// Error when a new one cannot be made or stored, or the pair does not load; an unreadable
// "tls.enc" is replaced instead. A failing copy is ignored.
AutoTLS autoTLS(const DataDir& dir, std::string_view dataKey, const Time& now = Time::now());

// Makes a new self-signed certificate valid from now - 1 h to `until`, for tests of the
// renewal as well.
AutoTLS makeCertificate(const LocalNames& names, const Time& now, const Time& until);

// The SHA-256 fingerprint of the first certificate of a PEM text; "" when it does not parse.
std::string certFingerprint(std::string_view certPem);

}  // namespace pelkar
