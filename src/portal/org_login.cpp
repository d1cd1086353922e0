// The organisation portal's login by mailed one-time code.
//
// A pending code belongs to a contact and the client that asked for it: it lives in the
// secrets as "otp:" + user id + "|" + client → sha(code) "|" expiry (Unix seconds) "|"
// failed tries, and only that client can use it. The limits count in the server's one
// Limiter: requests per client, and requests and failed verifications per contact address
// and client. So a stranger who asks for codes or guesses from his own client uses up only
// his own code and his own counts; the contact, asking from hers, still gets and uses a
// code, and behind one shared address one user's failures stop only that user's address.
// Guessing stays bounded per code (five tries) and per client (five codes per contact and
// window); a client is an IPv4 address or an IPv6 /64, which one machine commonly holds whole.
#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/limiter.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "mail/system_mail.h"
#include "model/actors.h"
#include "model/history.h"
#include "portal/org_portal.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/sessions.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr int64_t kCodeLifetimeSeconds = 600;
constexpr auto kOtpSessionLifetime = std::chrono::hours(8);
constexpr std::string_view kOtpSecretPrefix = "otp:";
constexpr std::string_view kRequestAnswer =
    "Falls die Adresse freigeschaltet ist, wurde ein Code gesendet.";
constexpr std::string_view kBadCode = "Code ungültig oder abgelaufen";
constexpr std::string_view kMask = "••••••";

// A member of the body that must be a text when present (absent or null: empty).
std::string textMember(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw ApiError(400, std::string(kBadRequest));
  return v->get<std::string>();
}

// The demo extras hand out codes: only a client on this machine may see them.
bool loopbackClient(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

int64_t decimalOr0(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

bool mailMatches(const Obj& u, std::string_view address) {
  auto it = u.P.find("email");
  return it != u.P.end() && it->second.is_string() &&
         caseFoldEqual(it->second.get_ref<const std::string&>(), address);
}

bool qualifies(const Obj& u) {
  return u.B("portalAudit") && !u.R1("org").empty();
}

// The client a code and its counts belong to: the IPv4 address, or the /64 network of an
// IPv6 address; the text as it came when it is no address.
std::string otpClient(const std::string& ip) {
  const std::optional<std::vector<uint8_t>> b = parseIP(ip);
  if (!b || b->size() != 16) return ip;
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", (*b)[0], (*b)[1],
                     (*b)[2], (*b)[3], (*b)[4], (*b)[5], (*b)[6], (*b)[7]);
}

// The limiter's subject for a contact address asked from `client`.
std::string contactAndClient(const std::string& address, const std::string& client) {
  return address + "|" + client;
}

std::string otpKey(const std::string& userID, const std::string& client) {
  return fmt::format("{}{}|{}", kOtpSecretPrefix, userID, client);
}

// Drops the user's pending codes of every client that have run out, and the single code
// that was kept per user before codes belonged to a client, so that codes asked from many
// clients do not pile up in the secrets.
void dropStaleCodes(Tx& tx, const std::string& userID, int64_t now) {
  const std::string own = std::string(kOtpSecretPrefix) + userID;
  const std::string prefix = own + "|";
  std::vector<std::string> stale;
  const auto& secrets = tx.D().Secrets;
  if (secrets.count(own)) stale.push_back(own);
  for (auto it = secrets.lower_bound(prefix); it != secrets.end() && it->first.starts_with(prefix);
       ++it) {
    const std::vector<std::string> f = split(it->second, "|");
    if (f.size() != 3 || decimalOr0(f[1]) < now || decimalOr0(f[2]) > 4) stale.push_back(it->first);
  }
  for (const std::string& k : stale) tx.Secrets().erase(k);
}

struct CodeMail {
  std::string to, subject, body, logBody;
};

void sendLater(App& app, CodeMail mail) {
  try {
    app.work().start("portalCode", [&app, mail = std::move(mail)](WorkContext&) {
      sendSystemMail(app, mail.to, mail.subject, mail.body, mail.logBody);
      return Json();
    });
  } catch (const std::exception& e) {
    // The caller's answer does not depend on the mail; the code stays valid.
    logf("Anmeldecode an {}: {}", mail.to, e.what());
  }
}

}  // namespace

std::string otpCode() {
  return fmt::format("{:06d}", randomBelow(1000000));
}

void newSessionOTP(App& app, ResponseWriter& w, const Request& r, const std::string& userID) {
  newSession(app, w, r, userID, false, {[](Session& s) {
               s.OTP = true;
               s.Expires = s.Created.add(kOtpSessionLifetime);
               s.Created = s.LastSeen = s.Confirmed = Time{};
               s.IP.clear();
             }});
}

void hOtpRequest(App& app, ResponseWriter& w, Request& r) {
  const Json body = readBodyObject(r);
  const std::string address = toLower(trimSpace(textMember(body, "email")));
  const std::string ip = clientIP(r);
  const std::string client = otpClient(ip);
  const std::string perContact = contactAndClient(address, client);
  Limiter& limiter = accessGuards(app).limiter;
  if (limiter.blocked(kLimitOtp, client) || limiter.blocked(kLimitOtpMail, perContact)) {
    throw ApiError(429, std::string(kLimitOtp.answer));
  }
  limiter.fail(kLimitOtpMail, perContact);
  limiter.fail(kLimitOtp, client);

  const std::string code = otpCode();
  const bool demo = app.demo;
  std::string foundName, hint, example;
  bool found = false, anyMatch = false;
  app.store().Write([&](Tx& tx) {
    const std::string company = tx.SettingStr("companyName", "Pelkar");
    const std::string entry =
        fmt::format("{}|{}|0", sha(code), tx.now().sec + kCodeLifetimeSeconds);
    for (const Obj* u : tx.Live("User")) {
      if (demo && example.empty() && qualifies(*u)) example = u->S("email");
      if (!mailMatches(*u, address)) continue;
      anyMatch = true;
      const std::string name = u->S("displayName");
      if (demo) {
        if (u->R1("org").empty()) {
          hint = name + " ist keinem Kunden zugeordnet.";
        } else if (!u->B("portalAudit")) {
          hint = name +
                 " ist nicht freigeschaltet – in der Konsole am Benutzer unter „Anmeldung & "
                 "Rollen“ den Haken „Kundenportal: Organisationszugang“ setzen.";
        }
      }
      if (!qualifies(*u)) continue;
      found = true;
      foundName = name;
      dropStaleCodes(tx, u->ID, tx.now().sec);
      tx.Secrets()[otpKey(u->ID, client)] = entry;
    }
    if (!found) return;
    CodeMail mail;
    mail.to = address;
    mail.subject = "Ihr Anmeldecode: " + (demo ? code : std::string("Kundenportal"));
    mail.body = fmt::format(
        "Hallo {},\n\nIhr Anmeldecode für das Kundenportal von {} lautet:\n\n    {}\n\nDer Code "
        "ist 10 Minuten gültig und kann nur einmal verwendet werden.\nFalls Sie keine "
        "Anmeldung angefordert haben, ignorieren Sie diese Nachricht.",
        foundName, company, code);
    mail.logBody = mail.body;
    if (!demo) {
      const size_t at = mail.logBody.find(code);
      if (at != std::string::npos) mail.logBody.replace(at, code.size(), kMask);
    }
    // sendMailRule opens transactions of its own, so it must wait for this one to end.
    tx.AfterCommit([&app, mail = std::move(mail)]() mutable { sendLater(app, std::move(mail)); });
  });

  Json ans = {{"ok", true}, {"message", kRequestAnswer}};
  if (demo && loopbackClient(ip)) {
    if (found) {
      ans["demoCode"] = code;
    } else if (anyMatch) {
      ans["demoHint"] = hint;
    } else {
      std::string fixed = "Zu dieser E-Mail-Adresse gibt es keinen Benutzer.";
      if (!example.empty()) fixed += " Zum Testen z. B. " + example + " verwenden.";
      ans["demoHint"] = fixed;
    }
  }
  writeJSON(w, ans);
}

void hOtpVerify(App& app, ResponseWriter& w, Request& r) {
  const Json body = readBodyObject(r);
  const std::string address = toLower(trimSpace(textMember(body, "email")));
  const std::string code(trimSpace(textMember(body, "code")));
  const std::string client = otpClient(clientIP(r));
  const std::string perContact = contactAndClient(address, client);
  Limiter& limiter = accessGuards(app).limiter;
  if (limiter.blocked(kLimitOtpVerify, perContact)) {
    throw ApiError(429, std::string(kLimitOtpVerify.answer));
  }

  const std::string digest = sha(code);
  std::string userID;
  app.store().Write([&](Tx& tx) {
    const int64_t now = tx.now().sec;
    for (const Obj* u : tx.Live("User")) {
      if (!mailMatches(*u, address) || !u->B("portalAudit")) continue;
      const std::string key = otpKey(u->ID, client);
      auto it = tx.D().Secrets.find(key);
      const std::vector<std::string> f = split(
          it == tx.D().Secrets.end() ? std::string_view() : std::string_view(it->second), "|");
      if (f.size() != 3) continue;
      const int64_t expiry = decimalOr0(f[1]);
      const int64_t tries = decimalOr0(f[2]);
      if (expiry < now || tries > 4) {
        tx.Secrets().erase(key);
        continue;
      }
      if (constantTimeEqual(digest, f[0])) {
        tx.Secrets().erase(key);
        userID = u->ID;
        const Actor self{u->ID, u->S("displayName")};
        addHist(tx, *tx.Mut(u), self, "Anmeldung am Kundenportal per E-Mail-Code", {});
      } else {
        tx.Secrets()[key] = fmt::format("{}|{}|{}", f[0], f[1], tries + 1);
      }
    }
  });

  if (userID.empty()) {
    limiter.fail(kLimitOtpVerify, perContact);
    throw ApiError(401, std::string(kBadCode));
  }
  newSessionOTP(app, w, r, userID);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
