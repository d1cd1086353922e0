#include "m365backup/creds.h"

#include <fmt/format.h>

#include "base/error.h"
#include "m365backup/quote.h"

namespace pelkar {

namespace {

void credText(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

void credRead(const Json& v, std::string_view key, std::string& out) {
  if (!readMember(v, key, out)) {
    throw Error(fmt::format("App-Registrierung: {} hat den falschen Typ", mbQuote(key)));
  }
}

}  // namespace

bool mbCreds::ok() const {
  return !ClientID.empty() && (!Secret.empty() || (!CertPEM.empty() && !KeyPEM.empty()));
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
  if (v.is_null()) return c;
  if (!v.is_object()) throw Error("App-Registrierung: kein JSON-Objekt");
  credRead(v, "clientId", c.ClientID);
  credRead(v, "secret", c.Secret);
  credRead(v, "certPem", c.CertPEM);
  credRead(v, "keyPem", c.KeyPEM);
  return c;
}

}  // namespace pelkar
