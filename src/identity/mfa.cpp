// The second factor's routes, re-authentication and the own password.
#include <string>
#include <utility>
#include <vector>

#include "auth/password.h"
#include "auth/second_factor.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/text.h"
#include "identity/routes.h"
#include "model/history.h"
#include "render/qr.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/reauth.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kRestart = "Bitte die Einrichtung neu starten";
constexpr std::string_view kConfirmWrong =
    "Code stimmt nicht – Uhrzeit des Smartphones prüfen und den aktuellen Code eingeben";
constexpr std::string_view kMfaCompulsory =
    "Die Zwei-Faktor-Anmeldung ist für Konsolenkonten vorgeschrieben";
// One text for both cases, so the answer does not tell which of the two was wrong.
constexpr std::string_view kPasswordOrCode = "Kennwort oder Code falsch";
constexpr std::string_view kPasswordWrong = "Kennwort falsch";
constexpr std::string_view kCodeWrong = "Code aus der Authenticator-App falsch";
constexpr std::string_view kOldPasswordWrong = "Bisheriges Kennwort falsch";
constexpr std::string_view kPasswordSessionsOnly = "Kein Zugriff – bitte mit Kennwort anmelden";

// A missing entry reads as an empty string, which the callers take as "nothing stored": no
// password to check against, or no enrolment pending.
std::string secretOf(const Tx& tx, const std::string& key) {
  auto it = tx.D().Secrets.find(key);
  return it == tx.D().Secrets.end() ? std::string() : it->second;
}

Actor actorOf(const Perm& p) {
  return Actor{p.UserID, p.Name};
}

// Only the JSON string "true" switches the duty on; a missing setting or a value of another type
// counts as off.
bool mfaRequired(const Tx& tx) {
  auto it = tx.D().Settings.find("mfaRequired");
  return it != tx.D().Settings.end() && it->second.is_string() && it->second == "true";
}

// The password check runs outside the exclusive lock (it costs a quarter of a second); the
// transaction that acts on it then makes sure the hash it was checked against is still the
// stored one.
struct PasswordCheck {
  // The hash as it was read before the check. Callers compare it with the stored one again inside
  // their write transaction; ok alone says nothing about a password changed in between.
  std::string hash;
  bool ok = false;
};
// The read transaction only fetches the hash and ends before the slow check starts. An account
// without a stored password gets ok = false without any key derivation, so an empty password
// cannot match it.
PasswordCheck checkOwnPassword(App& app, const std::string& userID, const std::string& password) {
  PasswordCheck c;
  c.hash = app.store().Read([&](const Tx& tx) { return secretOf(tx, "pw:" + userID); });
  c.ok = !c.hash.empty() && checkPassword(c.hash, password, accessGuards(app).kdf);
  return c;
}

void hMySecurity(App& app, ResponseWriter& w, const Perm& p) {
  Json answer = app.store().Read([&](const Tx& tx) {
    // The built-in default holds unless the setting exists and converts to an integer; an
    // unreadable value is ignored rather than reported.
    int64_t idle = kSessionIdleMinutes;
    auto it = tx.D().Settings.find("sessionIdleMinutes");
    if (it != tx.D().Settings.end()) {
      int64_t v = 0;
      if (jsonToInt(it->second, v)) idle = v;
    }
    return Json{{"mfa", hasSecondFactor(tx, p.UserID)},
                {"backupLeft", backupCodesLeft(tx, p.UserID)},
                {"mfaRequired", mfaRequired(tx)},
                {"mustEnroll", p.MustEnroll},
                {"idleMinutes", idle}};
  });
  writeJSON(w, answer);
}

// Whoever replaces a factor in force must have shown it lately (at the login or by
// password and current code): a session left open for hours cannot swap in a factor of its
// own and so take the account.
bool needReauthOverFactor(App& app, ResponseWriter& w, const Perm& p) {
  // Taken from the transaction and carried out of it, because needReauth runs after the read lock
  // is released. When the result is true the handlers return at once and write no answer of their
  // own. Accounts without a factor pass, or a first enrolment could not begin.
  Time now;
  const bool active = app.store().Read([&](const Tx& tx) {
    now = tx.now();
    return hasSecondFactor(tx, p.UserID);
  });
  return active && needReauth(w, p, now);
}

// First half of the enrolment: the new secret is only parked under the pending key, and
// hMFAConfirm activates it once a code proves that the app has it. Starting again overwrites the
// parked secret, so a QR code shown earlier no longer confirms.
void hMFAStart(App& app, ResponseWriter& w, const Perm& p) {
  if (needReauthOverFactor(app, w, p)) return;
  const std::string secret = newTOTPSecret();
  std::string issuer, account;
  app.store().Write([&](Tx& tx) {
    tx.Secrets()[std::string(kTotpPendingKey) + p.UserID] = secret;
    issuer = tx.SettingStr("companyName", "");
    if (issuer.empty()) issuer = "Pelkar";
    if (const Obj* u = tx.Get(p.UserID)) {
      account = u->S("userName");
      if (account.empty()) account = u->S("email");
    }
  });
  // Both parts are escaped because the company name is free text: an "&" in it would otherwise end
  // the issuer and begin a new parameter. Algorithm, digits and period tell the app how to compute
  // its codes and must agree with what totpCheck expects, or no code will ever match.
  const std::string uri = "otpauth://totp/" + pathEscape(issuer + ":" + account) +
                          "?secret=" + secret + "&issuer=" + queryEscape(issuer) +
                          "&algorithm=SHA1&digits=6&period=30";
  std::string qr;
  try {
    qr = qrSVG(uri, 200);
  } catch (const Error&) {
    // A very long account name does not fit; the secret can still be typed in.
  }
  writeJSON(w, {{"secret", secret}, {"uri", uri}, {"qr", qr}});
}

// Second half of the enrolment. The need for re-authentication is checked again here, since time
// may have passed since hMFAStart or another session may have set up a factor meanwhile.
void hMFAConfirm(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (needReauthOverFactor(app, w, p)) return;
  const Json body = bodyOrEmpty(r);
  const std::string code = field(body, "code");
  std::vector<std::string> codes;
  try {
    app.store().Write([&](Tx& tx) {
      // The pending secret is read in the same transaction that activates it, so a restart from
      // another tab cannot swap it between check and activation. Both refusals come before the
      // first change to the store.
      const std::string pending = secretOf(tx, std::string(kTotpPendingKey) + p.UserID);
      if (pending.empty()) throw Error(std::string(kRestart));
      const std::optional<int64_t> step = totpCheck(pending, code, tx.now());
      if (!step) throw Error(std::string(kConfirmWrong));
      codes = activateSecondFactor(tx, p.UserID, pending, *step);
      // The current session has just shown the factor, so it is marked as such and its demand to
      // enrol is lifted without a new login. If the session has ended meanwhile, the factor is set
      // up all the same.
      if (Json* s = tx.Sessions().find(p.SessKey)) {
        (*s)["mfa"] = true;
        if (s->is_object()) s->erase("must_enroll");
      }
      if (const Obj* u = tx.Get(p.UserID)) {
        addHist(tx, *tx.Mut(u), actorOf(p), "Zwei-Faktor-Anmeldung eingerichtet", {});
      }
    });
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  // Logged after Write has returned, so a success entry stands for a finished transaction. The
  // answer carries the backup codes themselves, while hMySecurity reports only how many are left.
  const AuditCaller who{p.Name, p.UserID};
  audit(secLog(app), &r, &who, "mfa.enable", "", true);
  writeJSON(w, {{"ok", true}, {"backupCodes", codes}});
}

void hMFADisable(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const AuditCaller who{p.Name, p.UserID};
  // Password and code are guessed together here, so the attempts count as those of the
  // re-authentication do.
  if (!accessGuards(app).limiter.allow(kLimitReauth, p.UserID)) {
    // Thrown before the body is read and outside the try block, so a throttled request costs no
    // key derivation and keeps its status 429.
    throw ApiError(429, std::string(kLimitReauth.answer));
  }
  const Json body = bodyOrEmpty(r);
  const std::string password = field(body, "password");
  const std::string code = field(body, "code");
  // An early look that spares the costly password check when the request must fail anyway. The
  // transaction below asks again, because the setting may change in between; if the duty is lifted
  // just then, the default pw has ok = false and the request is still refused.
  const bool compulsory =
      app.store().Read([&](const Tx& tx) { return mfaRequired(tx) && p.Console(); });
  const PasswordCheck pw = compulsory ? PasswordCheck{} : checkOwnPassword(app, p.UserID, password);
  try {
    app.store().Write([&](Tx& tx) {
      if (mfaRequired(tx) && p.Console()) throw Error(std::string(kMfaCompulsory));
      // The order matters: the code is tried only when the password was right and its hash is
      // still the stored one.
      if (!pw.ok || secretOf(tx, "pw:" + p.UserID) != pw.hash ||
          !verifySecondFactor(tx, p.UserID, code, tx.now())) {
        throw Error(std::string(kPasswordOrCode));
      }
      removeSecondFactor(tx, p.UserID, false);
    });
  } catch (const Error& e) {
    // The failure is logged here, after the transaction has ended, and with the same text that the
    // caller receives.
    audit(secLog(app), &r, &who, "mfa.disable", e.what(), false);
    throw ApiError(400, e.what());
  }
  audit(secLog(app), &r, &who, "mfa.disable", "", true);
  writeJSON(w, {{"ok", true}});
}

// The administrator's way for a user who has lost the factor: it asks for neither password nor
// code of that account. The class check keeps the id of some other kind of object from being
// treated as a user.
void hMFAReset(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  std::string name;
  app.store().Write([&](Tx& tx) {
    const Obj* u = tx.Get(id);
    if (!u || u->Class != "User") throw ApiError(404, "Objekt nicht gefunden");
    name = u->S("displayName");
    removeSecondFactor(tx, id, true);
    // The empty keep spares no session, so the user must sign in again everywhere. Administrators
    // who reset their own account lose their current session too.
    dropUserSessions(tx, id, "");
    addHist(tx, *tx.Mut(u), actorOf(p), "Zwei-Faktor-Anmeldung zurückgesetzt", {});
  });
  const AuditCaller who{p.Name, p.UserID};
  // Shares the event name with hMFADisable; the detail text with the user's display name tells the
  // two apart.
  audit(secLog(app), &r, &who, "mfa.disable", "zurückgesetzt für " + name, true);
  writeJSON(w, {{"ok", true}});
}

// Draws on the same limit, per user, as hMFADisable, so failed and successful attempts at either
// route use up one common allowance.
void hReauth(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!accessGuards(app).limiter.allow(kLimitReauth, p.UserID)) {
    throw ApiError(429, std::string(kLimitReauth.answer));
  }
  const Json body = bodyOrEmpty(r);
  const std::string code = field(body, "code");
  const PasswordCheck pw = checkOwnPassword(app, p.UserID, field(body, "password"));
  const AuditCaller who{p.Name, p.UserID};
  try {
    app.store().Write([&](Tx& tx) {
      if (!pw.ok || secretOf(tx, "pw:" + p.UserID) != pw.hash) {
        throw Error(std::string(kPasswordWrong));
      }
      // Accounts without a second factor confirm with the password alone; the code sent along is
      // then ignored.
      if (hasSecondFactor(tx, p.UserID) && !verifySecondFactor(tx, p.UserID, code, tx.now())) {
        throw Error(std::string(kCodeWrong));
      }
      // Only the calling session gets the time of confirmation; other sessions of the same user
      // stay as they were.
      if (Json* s = tx.Sessions().find(p.SessKey)) {
        (*s)["confirmed"] = formatRFC3339Nano(tx.now());
      }
    });
  } catch (const Error& e) {
    audit(secLog(app), &r, &who, "reauth.fail", e.what(), false);
    throw ApiError(403, e.what());
  }
  audit(secLog(app), &r, &who, "reauth", "", true);
  writeJSON(w, {{"ok", true}});
}

// Runs in four steps: check the old password, validate the new one under the read lock, hash it
// with no lock held, then store it under the write lock. Keeping both key derivations outside the
// write transaction stops one password change from holding up all other writers.
void hMyPassword(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!accessGuards(app).limiter.allow(kLimitPwChange, p.UserID)) {
    throw ApiError(429, std::string(kLimitPwChange.answer));
  }
  const Json body = bodyOrEmpty(r);
  const std::string fresh = field(body, "new");
  const PasswordCheck pw = checkOwnPassword(app, p.UserID, field(body, "old"));
  const AuditCaller who{p.Name, p.UserID};
  try {
    std::string problem;
    app.store().Read([&](const Tx& tx) {
      const Obj* u = tx.Get(p.UserID);
      // A vanished user and a wrong old password give the same answer. The rules for the new
      // password are evaluated only for callers who knew the old one.
      if (!u || !pw.ok) {
        problem = kOldPasswordWrong;
        return;
      }
      problem = validatePasswordFor(fresh, *u);
    });
    if (!problem.empty()) throw Error(problem);
    const std::string hash = hashPassword(fresh);
    app.store().Write([&](Tx& tx) {
      const Obj* u = tx.Get(p.UserID);
      // Of two changes running at once, both may have been checked against hash A. The first
      // stores B; the second then finds B instead of A and is refused, rather than silently
      // overwriting the first.
      if (!u || secretOf(tx, "pw:" + p.UserID) != pw.hash) {
        throw Error(std::string(kOldPasswordWrong));
      }
      tx.Secrets()["pw:" + p.UserID] = hash;
      // Ends the user's other sessions, which may belong to someone who knew the old password, and
      // keeps the one making the change.
      dropUserSessions(tx, p.UserID, p.SessKey);
      addHist(tx, *tx.Mut(u), actorOf(p), "Kennwort geändert", {});
    });
  } catch (const Error& e) {
    audit(secLog(app), &r, &who, "password.change", e.what(), false);
    throw ApiError(400, e.what());
  }
  audit(secLog(app), &r, &who, "password.change", "", true);
  writeJSON(w, {{"ok", true}});
}

}  // namespace

// A body that cannot be read and one that is valid JSON but no object, such as an array, both
// become {}. The handlers then see empty fields and answer with their usual refusal instead of a
// parse error.
Json bodyOrEmpty(const Request& r) {
  try {
    Json body = readJSON(r);
    if (body.is_object()) return body;
  } catch (const Error&) {
  }
  return Json::object();
}

// Missing and non-string values read as empty: {"code": 123456} gives "", so clients must send the
// code as a string.
std::string field(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void dropUserSessions(Tx& tx, const std::string& userID, const std::string& keep) {
  // The keys are collected first and erased afterwards, because erasing from the container during
  // the loop would invalidate the iteration.
  std::vector<std::string> drop;
  for (const auto& [key, s] : tx.D().Sessions) {
    if (key == keep || !s.is_object()) continue;
    const std::string* owner = memberString(s, "user_id");
    if (owner && *owner == userID) drop.push_back(key);
  }
  for (const std::string& key : drop) tx.Sessions().erase(key);
}

// How an account signs in (its factor, its password) is changed only from a session that
// signed in with the password: a session from a mailed code proves the mailbox, not the
// account, and would otherwise put a factor of its own choosing on the password login.
PermHandler passwordSession(PermHandler h) {
  // The handler is moved into the returned function, which therefore owns it for as long as the
  // route exists. The check runs first, so a refused session reaches neither the limiter nor the
  // body.
  return [h = std::move(h)](ResponseWriter& w, Request& q, const Perm& p) {
    if (p.OrgPortal) throw ApiError(403, std::string(kPasswordSessionsOnly));
    h(w, q, p);
  };
}

// The routes that change the caller's own factor or password are wrapped in passwordSession;
// reading the security state and re-authentication are open to other sessions as well. The lambdas
// capture the App object itself through the local reference, so it must outlive the registered
// routes.
void addSecondFactorRoutes(Routes& r) {
  App& app = r.app();
  r.session("GET /api/me/security",
            [&app](ResponseWriter& w, Request&, const Perm& p) { hMySecurity(app, w, p); });
  r.session("POST /api/me/mfa/start",
            passwordSession(
                [&app](ResponseWriter& w, Request&, const Perm& p) { hMFAStart(app, w, p); }));
  r.session("POST /api/me/mfa/confirm",
            passwordSession([&app](ResponseWriter& w, Request& q, const Perm& p) {
              hMFAConfirm(app, w, q, p);
            }));
  r.session("POST /api/me/mfa/disable",
            passwordSession([&app](ResponseWriter& w, Request& q, const Perm& p) {
              hMFADisable(app, w, q, p);
            }));
  // Acts on another account and is therefore registered through admin instead of session; the {id}
  // segment is what hMFAReset reads as its path value.
  r.admin("POST /api/users/{id}/mfa/reset",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hMFAReset(app, w, q, p); });
  r.session("POST /api/auth/reauth",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hReauth(app, w, q, p); });
  r.session("POST /api/me/password",
            passwordSession([&app](ResponseWriter& w, Request& q, const Perm& p) {
              hMyPassword(app, w, q, p);
            }));
}

}  // namespace pelkar
