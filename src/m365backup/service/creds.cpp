/*
 * Turns a customer's app registration into its stored JSON and back, with the same keys in writer
 * and reader, and derives the form for display, which tells of the secret and the private key only
 * whether they are set.
 */
#include "m365backup/service/creds.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "base/x509.h"

namespace pelkar {

namespace {

void credText(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

void credRead(const Json& v, std::string_view key, std::string& out) {
  if (!readMember(v, key, out)) {
    throw Error(fmt::format("App-Registrierung: {} hat den falschen Typ", goQuote(key)));
  }
}

}  // namespace

bool mbCreds::ok() const {
  return !ClientID.empty() && (!Secret.empty() || (!CertPEM.empty() && !KeyPEM.empty()));
}

Json mbCredsPublic(const mbCreds& c) {
  Json out = {{"clientId", c.ClientID},
              {"hasSecret", !c.Secret.empty()},
              {"hasCert", !c.CertPEM.empty() && !c.KeyPEM.empty()}};
  // Just the first certificate in the PEM text is described, even when a chain follows it.
  const std::vector<std::string> ders = pemCertificates(c.CertPEM);
  if (!ders.empty()) {
    if (std::optional<Time> end = certNotAfter(ders[0])) {
      out["certThumbprint"] = toUpper(hexEncode(sha1(ders[0])));
      out["certNotAfter"] = formatRFC3339Nano(end->utc());
    }
  }
  return out;
}

void mbWriteCreds(JsonWriter& w, const mbCreds& c) {
  w.beginObject();
  w.key("clientId");
  w.string(c.ClientID);
  credText(w, "secret", c.Secret);
  credText(w, "certPem", c.CertPEM);
  credText(w, "keyPem", c.KeyPEM);
  w.endObject();
}

mbCreds mbReadCreds(const Json& v) {
  mbCreds c;
  // Null stands for no registration and gives empty credentials, for which ok() is false; anything
  // else that is not an object throws.
  if (v.is_null()) return c;
  if (!v.is_object()) throw Error("App-Registrierung: kein JSON-Objekt");
  credRead(v, "clientId", c.ClientID);
  credRead(v, "secret", c.Secret);
  credRead(v, "certPem", c.CertPEM);
  credRead(v, "keyPem", c.KeyPEM);
  return c;
}

}  // namespace pelkar
