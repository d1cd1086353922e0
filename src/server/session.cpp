// Sessions: opening and ending them, the lookup of a request's session and the route
// wrappers built on it.
#include "server/sessions.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "model/history.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

// A busy session is written back at most this often.
constexpr auto kLastSeenEvery = std::chrono::seconds(60);

// The answer of `auth` to a session that must first set up a second factor: an exact body
// without a line end, which the console recognises by its flag.
constexpr std::string_view kMfaSetupBody =
    R"({"error":"Bitte zuerst die Zwei-Faktor-Anmeldung einrichten","mfaSetup":true})";

// What such a session may still reach: its own account pages, the session and the way out.
bool allowedWhileEnrolling(std::string_view path) {
  // The prefix ends in a slash, so "/api/me/x" passes while a path such as "/api/metrics" does
  // not; "/api/meta" needs its own exact entry.
  return path == "/api/session" || hasPrefix(path, "/api/me/") || path == "/api/logout" ||
         path == "/api/meta";
}

// A missing, non-text or unparsable value gives the zero time. For "expires" that counts as long
// past, so a damaged record ends the session; for "last_seen" it skips the idle check and forces a
// refresh.
Time sessionTime(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return Time{};
  return parseRFC3339(it->get_ref<const std::string&>()).value_or(Time{});
}

// A missing key reads as false, which is what lets Session::toJson leave out the flags that are
// not set.
bool sessionFlag(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string sessionText(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Without Max-Age the browser drops the cookie when its own session ends. With it, 604800 seconds
// match the 7 days of kSessionRemember, so cookie and record run out together.
std::string sessionCookie(const std::string& token, bool secure, bool remember) {
  std::string c = fmt::format("sid={}; Path=/", token);
  if (remember) c += fmt::format("; Max-Age={}", kSessionCookieMaxAge);
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

}  // namespace

// The key names must stay in step with those that newSession and App::currentPerm read; a renamed
// "expires" would read back as the zero time and end the session.
Json Session::toJson() const {
  Json j = Json::object();
  j["user_id"] = UserID;
  j["expires"] = formatRFC3339Nano(Expires);
  if (OTP) j["otp"] = true;
  j["created"] = formatRFC3339Nano(Created);
  j["last_seen"] = formatRFC3339Nano(LastSeen);
  j["confirmed"] = formatRFC3339Nano(Confirmed);
  if (MFA) j["mfa"] = true;
  if (MustEnroll) j["must_enroll"] = true;
  if (!IP.empty()) j["ip"] = IP;
  return j;
}

void newSession(App& app, ResponseWriter& w, const Request& r, const std::string& userID,
                bool remember, const std::vector<SessionOption>& options) {
  // The plain token exists only here and in the cookie; the record is filed under its hash, and
  // currentPerm hashes the cookie value again to find it.
  const std::string token = randToken(32);
  app.store().Write([&](Tx& tx) {
    const Time now = tx.now();
    std::vector<std::string> expired;
    // Keys are collected first and erased afterwards, because erasing from the map while iterating
    // over it could invalidate the iterator.
    for (const auto& [key, s] : tx.D().Sessions) {
      if (s.is_object() && sessionTime(s, "expires") < now) expired.push_back(key);
    }
    for (const std::string& key : expired) tx.Sessions().erase(key);

    Session s;
    s.UserID = userID;
    s.Expires = now.add(remember ? std::chrono::nanoseconds(kSessionRemember)
                                 : std::chrono::nanoseconds(kSessionShort));
    s.Created = s.LastSeen = s.Confirmed = now;
    s.IP = clientIP(r);
    // The options run after all defaults are set and before the record is stored, so they can
    // override any field, the lifetime included.
    for (const SessionOption& option : options) option(s);
    tx.Sessions()[sha(token)] = s.toJson();
  });
  // The cookie is set only after the transaction has returned: if storing throws, the browser gets
  // no token for a session that does not exist.
  w.header().add("Set-Cookie", sessionCookie(token, r.tls() || app.secureCookies, remember));
}

void dropSession(App& app, const Request& r) {
  // A request without any cookie header is spared the write transaction.
  if (!r.headers().has("Cookie")) return;
  const std::string key = sha(r.cookie("sid"));
  app.store().Write([&](Tx& tx) { tx.Sessions().erase(key); });
}

std::string clearSessionCookie() {
  return "sid=; Path=/; Max-Age=0; HttpOnly";
}

// Works in two steps: one read transaction judges the session and builds the Perm, then a separate
// write follows only if the session went idle or its "last_seen" is due. Most failures simply
// leave `perm` empty, which auth answers with 401.
std::optional<Perm> App::currentPerm(const Request& r) {
  const std::string token = r.cookie("sid");
  if (token.empty()) return std::nullopt;
  const std::string key = sha(token);

  std::optional<Perm> perm;
  bool idle = false;
  bool refresh = false;
  std::string idleUser;
  Time now;
  store().Read([&](const Tx& tx) {
    now = tx.now();
    const auto& sessions = tx.D().Sessions;
    auto it = sessions.find(key);
    if (it == sessions.end() || !it->second.is_object()) return;
    const Json& s = it->second;
    if (now > sessionTime(s, "expires")) return;
    const Time lastSeen = sessionTime(s, "last_seen");
    const int64_t idleMinutes = tx.SettingInt("sessionIdleMinutes", kSessionIdleMinutes);
    // With a limit of 120 minutes and "last_seen" 10:00:00, a request at 12:00:00 still passes and
    // one at 12:00:01 ends the session. As "last_seen" is written at most once a minute, a request
    // at 10:00:59 does not move that limit. A setting of 0 switches the check off.
    if (idleMinutes > 0 && !lastSeen.isZero() &&
        since(lastSeen, now) > std::chrono::minutes(idleMinutes)) {
      idle = true;
      idleUser = sessionText(s, "user_id");
      return;
    }
    refresh = lastSeen.isZero() || since(lastSeen, now) > kLastSeenEvery;

    const Obj* user = tx.Get(sessionText(s, "user_id"));
    if (!user || user->Deleted) return;
    // User and rights are read afresh on each request, so withdrawing "portalAudit", the
    // organisation or "loginEnabled" takes effect at the next request without touching the
    // session. A session opened by e-mail code gets a fixed end-user Perm for its own
    // organisation, whatever profiles the user holds.
    if (sessionFlag(s, "otp")) {
      if (!user->B("portalAudit") || user->R1("org").empty()) return;
      Perm p;
      p.UserID = user->ID;
      p.Name = user->S("displayName");
      p.Profiles.insert("enduser");
      p.OwnOrg = user->R1("org");
      p.OrgPortal = true;
      perm = std::move(p);
    } else {
      if (!user->B("loginEnabled")) return;
      perm = permFor(tx, *user);
    }
    perm->SessKey = key;
    perm->Confirmed = sessionTime(s, "confirmed");
    perm->MustEnroll = sessionFlag(s, "must_enroll");
  });

  if (idle) {
    // The read transaction has ended by now; the record is erased first, then the user's name is
    // looked up for the log entry.
    store().Write([&](Tx& tx) { tx.Sessions().erase(key); });
    const std::string name = store().Read([&](const Tx& tx) { return nameOf(tx, idleUser); });
    auditName(secLog(*this), &r, name, "session.idle", "", true);
    return std::nullopt;
  }
  if (perm && refresh) {
    store().Write([&](Tx& tx) {
      // The record is looked up again because a logout may have removed it since the read;
      // inserting by key here would bring the ended session back.
      if (Json* s = tx.Sessions().find(key)) (*s)["last_seen"] = formatRFC3339Nano(now);
    });
  }
  return perm;
}

// The outermost wrapper: it supplies the Perm that console, adminOnly and orgPortal test, so they
// belong inside it. The Perm lives on this stack, so `h` must not keep a reference to it beyond
// the call. The handler also holds `this`, so the App must outlive the route.
Handler App::auth(PermHandler h) {
  return [this, h = std::move(h)](ResponseWriter& w, Request& r) {
    std::optional<Perm> p = currentPerm(r);
    if (!p) {
      jsonErr(w, 401, "Nicht angemeldet");
      return;
    }
    if (p->MustEnroll && !allowedWhileEnrolling(r.path())) {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(403);
      w.write(kMfaSetupBody);
      return;
    }
    h(w, r, *p);
  };
}

// Tests only the Perm it is handed and does no session lookup of its own; a refused caller is
// signed in, hence 403 and not 401.
PermHandler App::console(PermHandler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r, const Perm& p) {
    if (!p.Console()) {
      jsonErr(w, 403,
              "Dieses Konto hat keinen Zugriff auf die Konsole. Bitte das "
              "Self-Service-Portal verwenden.");
      return;
    }
    h(w, r, p);
  };
}

PermHandler App::adminOnly(PermHandler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r, const Perm& p) {
    if (!p.Admin()) {
      jsonErr(w, 403, "Nur für Administratoren");
      return;
    }
    h(w, r, p);
  };
}

// The read transaction is over before `h` runs, so `h` may open its own.
PermHandler App::orgPortal(PermHandler h) {
  return [this, h = std::move(h)](ResponseWriter& w, Request& r, const Perm& p) {
    // A session outlives its customer: after a deletion or the purge the user may still
    // name it, and nothing of a customer that is gone is to be shown.
    bool ok = p.OrgPortal && !p.OwnOrg.empty();
    if (ok) {
      ok = store().Read([&](const Tx& tx) {
        const Obj* org = tx.Get(p.OwnOrg);
        return org && !org->Deleted && org->Class == "Organisation";
      });
    }
    if (!ok) {
      jsonErr(w, 403, "Kein Organisationszugang – bitte mit E-Mail-Code anmelden");
      return;
    }
    h(w, r, p);
  };
}

}  // namespace pelkar
