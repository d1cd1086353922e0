// The organisation portal's login by mailed one-time code.
//
// A pending code lives in the secrets as "otp:" + user id → sha(code) "|" expiry (Unix
// seconds) "|" failed tries. The limits count in the server's one Limiter: requests per
// client and per address, failed verifications per client. Guessing one contact's codes
// from many clients stays bounded by the five tries per code times the five codes per
// address and window; a failure count per address would let strangers lock a contact out.
#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "auth/limiter.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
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
  Limiter& limiter = accessGuards(app).limiter;
  if (limiter.blocked(kLimitOtp, ip) || limiter.blocked(kLimitOtpMail, address)) {
    throw ApiError(429, std::string(kLimitOtp.answer));
  }
  limiter.fail(kLimitOtpMail, address);
  limiter.fail(kLimitOtp, ip);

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
      tx.Secrets()[std::string(kOtpSecretPrefix) + u->ID] = entry;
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
  const std::string ip = clientIP(r);
  Limiter& limiter = accessGuards(app).limiter;
  if (limiter.blocked(kLimitOtpVerify, ip)) {
    throw ApiError(429, std::string(kLimitOtpVerify.answer));
  }

  const std::string digest = sha(code);
  std::string userID;
  app.store().Write([&](Tx& tx) {
    const int64_t now = tx.now().sec;
    for (const Obj* u : tx.Live("User")) {
      if (!mailMatches(*u, address) || !u->B("portalAudit")) continue;
      const std::string key = std::string(kOtpSecretPrefix) + u->ID;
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
    limiter.fail(kLimitOtpVerify, ip);
    throw ApiError(401, std::string(kBadCode));
  }
  newSessionOTP(app, w, r, userID);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
