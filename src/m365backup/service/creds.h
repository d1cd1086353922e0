#pragma once
// An app registration of a customer as the customer record stores it: the client id always,
// the secret and the certificate with its key only when set. They are at rest only inside the
// encrypted customer record and never leave the service in answers or logs.

#include "base/json.h"

namespace pelkar {

struct mbCreds {
  std::string ClientID;
  std::string Secret;
  std::string CertPEM;
  std::string KeyPEM;

  // Enough to sign in: a client id and either a secret or both certificate and key.
  bool ok() const;
};

// The form shown to operators: "clientId", "hasSecret", "hasCert" (certificate and key both
// set) and, when the certificate parses, "certThumbprint" (upper-case hex SHA-1 of its DER)
// and "certNotAfter" (RFC 3339, UTC).
Json mbCredsPublic(const mbCreds& c);

// {"clientId":…,"secret":…,"certPem":…,"keyPem":…}, the last three left out when empty.
void mbWriteCreds(JsonWriter& w, const mbCreds& c);
// Keys matched without regard to case, unknown and null ones ignored; throws Error
// "App-Registrierung: %q hat den falschen Typ" for a value of another kind.
mbCreds mbReadCreds(const Json& v);

}  // namespace pelkar
