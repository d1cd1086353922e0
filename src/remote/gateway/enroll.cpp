#include "remote/gateway/enroll.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/gateway/devices.h"
#include "remote/gateway/http.h"
#include "remote/gateway/lockdown.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state.h"
#include "remote/gateway/tls.h"

namespace pelkar {
namespace {

constexpr size_t kPubKeyBytes = 32;

struct EnrollBody {
  std::string token, hostname, entraId, os, user, version, pubKey;
};

// The body as a JSON object of texts (keys in any case, missing ones empty; a JSON null is an
// empty body); nothing for anything else, a body past the limit included.
std::optional<EnrollBody> decodeBody(const Request& r) {
  EnrollBody b;
  if (!readTextBody(r,
                    {{"token", &b.token},
                     {"hostname", &b.hostname},
                     {"entraId", &b.entraId},
                     {"os", &b.os},
                     {"user", &b.user},
                     {"version", &b.version},
                     {"pubKey", &b.pubKey}},
                    true)) {
    return std::nullopt;
  }
  return b;
}

std::string payloadText(const Json& payload, const char* key) {
  const std::string* s = memberString(payload, key);
  return s ? *s : std::string();
}

}  // namespace

void hEnroll(rgw& g, ResponseWriter& w, Request& r) {
  const std::string ip = rgwClientIP(r, g.trustedProxies);
  const Time now = Time::now();
  if (g.api.tooManyFails(ip, now)) {
    return jsonOut(w, 429, Json{{"error", "zu viele Fehlversuche"}});
  }
  const std::optional<EnrollBody> body = decodeBody(r);
  if (!body) return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});

  const std::optional<Json> payload = g.api.tokenVerify(body->token, "enroll", now);
  const bool valid = payload.has_value();
  const std::string customer = valid ? payloadText(*payload, "cust") : std::string();
  const std::string serial = valid ? payloadText(*payload, "ser") : std::string();
  bool revoked = false;
  {
    std::lock_guard lock(g.mu);
    revoked = g.revoked.count(serial) > 0;
  }

  if (valid && !custAllowed(g, customer, ip)) {
    gwLog(g, "net.denied",
          "Registrierung für Kunde " + customer + " aus nicht zugelassenem Netz " + ip);
    return jsonOut(w, 403,
                   Json{{"error", "Zugriff aus diesem Netz für diesen Kunden nicht zugelassen"}});
  }
  if (valid && !customer.empty()) {
    if (std::optional<rgwLock> stop = lockFor(g, customer)) {
      gwLog(g, "enroll.locked",
            "Registrierung für Kunde " + customer + " abgewiesen: Not-Aus " +
                lockScopeText(stop->Scope));
      return jsonOut(w, 423, Json{{"error", "Registrierung gesperrt (Not-Aus)"}});
    }
  }

  const std::string hostname = deviceText(body->hostname, 80);
  const std::optional<std::string> key = base64Decode(body->pubKey);
  const bool keyOK = key && key->size() == kPubKeyBytes;
  if (!valid || customer.empty() || revoked || !keyOK || hostname.empty()) {
    g.api.fail(ip, now);
    gwLog(g, "enroll.denied", "von " + ip + " Gerät " + std::string(cutRunes(hostname, 60)));
    return jsonOut(w, 403,
                   Json{{"error", "Registrierungstoken ungültig, abgelaufen oder widerrufen"}});
  }

  auto d = std::make_shared<rgwDevice>();
  d->ID = randHexN(12);
  d->Customer = customer;
  d->Hostname = hostname;
  d->EntraID = toLower(deviceText(body->entraId, 60));
  d->OS = deviceText(body->os, 120);
  d->User = deviceText(body->user, 80);
  d->Version = deviceText(body->version, 30);
  d->PubKey = body->pubKey;
  d->Enrolled = d->LastSeen = now;

  std::vector<std::string> replaced;
  {
    std::lock_guard lock(g.mu);
    for (auto it = g.devices.begin(); it != g.devices.end();) {
      const rgwDevice& o = *it->second;
      const bool same =
          o.Customer == d->Customer && ((!d->EntraID.empty() && d->EntraID == o.EntraID) ||
                                        caseFoldEqual(d->Hostname, o.Hostname));
      // Whoever holds the customer's token could otherwise take over a device that is
      // connected right now, with its sessions, by enrolling under its name: an online
      // device's record stays, and the newcomer is a device of its own.
      if (same && !g.agents.count(o.ID)) {
        replaced.push_back(o.ID);
        it = g.devices.erase(it);
      } else {
        ++it;
      }
    }
    g.devices[d->ID] = d;
    g.saveLocked();
  }

  std::string detail =
      fmt::format("Gerät {} ({}) Kunde {} von {}", d->Hostname, d->ID, d->Customer, ip);
  for (const std::string& old : replaced) detail += " (ersetzt " + old + ")";
  gwLog(g, "enroll.ok", detail);
  jsonOut(w, 200, Json{{"customer", d->Customer}, {"deviceId", d->ID}, {"updateKey", g.updPubB64}});
}

}  // namespace pelkar
