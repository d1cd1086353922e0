/*
 * Handles first set-up, sign-in, sign-out, the session answer and the choice of tenant. Accounts
 * are User objects in the store; password hashes, second-factor secrets and the set-up marker lie
 * beside them in the store's secrets. Set-up and login derive password hashes outside the store's
 * write lock, then enter a write and look at the state again there, because it may have changed
 * meanwhile. A session is created only after that write. Sign-in attempts pass the limiter first,
 * and refusals are counted there and logged.
 */
#include "server/login.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/password.h"
#include "base/error.h"
#include "base/text.h"
#include "base/version.h"
#include "model/classes.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/local_instance.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kAlreadySetUp = "Bereits eingerichtet";
constexpr std::string_view kWrongLogin = "Benutzername oder Kennwort ist falsch";
constexpr std::string_view kWrongCode =
    "Der Code aus der Authenticator-App ist falsch oder abgelaufen";

// The settings every signed-in account may read, in the order of the session answer.
constexpr std::string_view kPublicSettings[] = {
    "incidentPriorityMatrix",
    "problemPriorityMatrix",
    "incidentResolutionTimes",
    "companyName",
    "portalUrl",
    "attachmentMaxKB",
};

// The buffer is zeroed and its last byte is withheld from gethostname, so the text is terminated
// even when the name fills it.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string text(const Json& body, std::string_view key) {
  std::string out;
  if (!readMember(body, key, out)) throw ApiError(400, std::string(kBadRequest));
  return out;
}

bool flag(const Json& body, std::string_view key) {
  bool out = false;
  if (!readMember(body, key, out)) throw ApiError(400, std::string(kBadRequest));
  return out;
}

// An empty stored hash counts as no password, just like a missing entry.
bool hasPassword(const Tx& tx, const Obj& user) {
  auto it = tx.D().Secrets.find("pw:" + user.ID);
  return it != tx.D().Secrets.end() && !it->second.empty();
}

// Missing and empty entries look the same to the caller; both mean "not set".
std::string secret(const Tx& tx, const std::string& key) {
  auto it = tx.D().Secrets.find(key);
  return it == tx.D().Secrets.end() ? std::string() : it->second;
}

// An enabled account with a password: one that can sign in.
bool anyAccount(const Tx& tx) {
  for (const Obj* u : tx.Live("User")) {
    if (u->B("loginEnabled") && hasPassword(tx, *u)) return true;
  }
  return false;
}

// The live user whose user name, else whose e-mail address, equals `name` (both sides
// trimmed, without regard to case). An empty name finds nobody: an account without a user
// name must not be reachable by leaving the field empty.
const Obj* findAccount(const Tx& tx, std::string_view name) {
  if (name.empty()) return nullptr;
  const std::vector<const Obj*> users = tx.Live("User");
  // User names are tried for all accounts before any e-mail address. If one account is named "a@b"
  // and another has that address, the first is found, whatever their order in the store.
  for (const char* key : {"userName", "email"}) {
    for (const Obj* u : users) {
      if (equalFold(trimSpace(u->S(key)), name)) return u;
    }
  }
  return nullptr;
}

// The class records as the registry writes them; fixed after start-up, so encoded once.
const Json& classesJson() {
  static const Json encoded = [] {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const Class& c : classes()) c.writeJson(w);
    w.endArray();
    return parseJson(out);
  }();
  return encoded;
}

// Answers without a sign-in, so that the sign-in page can learn whether set-up is still due. The
// demo hint is added only in demo mode and when one is attached.
void hMeta(App& app, ResponseWriter& w) {
  Json answer = {{"name", kProductName},
                 {"version", kVersion},
                 {"build", buildStamp()},
                 {"setup", needsSetup(app)},
                 {"server", hostName()}};
  if (const auto* hint = app.attached().find<DemoSignIn>(); hint && app.demo) {
    Json demo = {{"console", hint->console}, {"portal", hint->portal}};
    if (!hint->password.empty()) demo["password"] = hint->password;
    answer["demo"] = std::move(demo);
  }
  writeJSON(w, answer);
}

// Creates the first administrator and signs it in. The set-up state is checked before the slow
// derivation to refuse early, and once more inside the write, where it decides.
void hSetup(App& app, ResponseWriter& w, Request& r) {
  const Json body = readBodyObject(r);
  const std::string name(trimSpace(text(body, "name")));
  const std::string userName(trimSpace(text(body, "userName")));
  const std::string email(trimSpace(text(body, "email")));
  const std::string password = text(body, "password");
  const std::string company(trimSpace(text(body, "company")));

  if (!needsSetup(app)) throw ApiError(409, std::string(kAlreadySetUp));
  if (std::string msg = validatePassword(password); !msg.empty()) throw ApiError(400, msg);
  if (name.empty() || userName.empty()) throw ApiError(400, "Name und Benutzername angeben");
  if (!needsSetup(app)) throw ApiError(409, std::string(kAlreadySetUp));

  // The slow derivation runs before the exclusive lock is taken.
  const std::string hash = hashPassword(password);
  std::string userID;
  try {
    app.store().Write([&](Tx& tx) {
      // Two set-up requests can both get past the checks above. Writes exclude each other, so the
      // second one finds the marker here and is refused with 409.
      if (!needsSetup(tx)) throw Error(std::string(kAlreadySetUp));
      Obj u;
      u.Class = "User";
      u.P["displayName"] = name;
      u.P["userName"] = userName;
      u.P["email"] = email;
      u.P["loginEnabled"] = true;
      // The role is linked only when its record exists, so no relation points at a missing object.
      if (tx.Get("role.admin")) u.Rel["roles"] = {"role.admin"};
      Obj* added = tx.Add(std::move(u));
      userID = added->ID;
      // Account, hash and marker belong to one write: no reader sees the account without its
      // password, or set-up still open beside it.
      tx.Secrets()["pw:" + userID] = hash;
      tx.Secrets()[kSetupMarker] = formatRFC3339(tx.now());
      if (!company.empty()) tx.Settings()["companyName"] = company;
    });
  } catch (const Error& e) {
    throw ApiError(409, e.what());
  }
  try {
    app.store().Save();
  } catch (const std::exception&) {
    // The periodic save writes it soon; the administrator exists in memory already.
  }
  newSession(app, w, r, userID, true);
  const AuditCaller who{name, userID};
  audit(secLog(app), &r, &who, "setup", "Erstes Administratorkonto angelegt", true);
  writeJSON(w, {{"ok", true}});
}

// Signs in with a password and, for an enrolled account, a code. The request is complete in
// itself: a client that is told a code is needed sends user and password again together with the
// code, since nothing is remembered between the two calls.
void hLogin(App& app, ResponseWriter& w, Request& r) {
  const Json body = readBodyObject(r);
  const std::string userText = text(body, "user");
  const std::string password = text(body, "password");
  const bool remember = flag(body, "remember");
  const std::string code = text(body, "code");
  const std::string user(trimSpace(userText));

  AccessGuards& guards = accessGuards(app);
  Limiter& limiter = guards.limiter;
  const std::string ip = clientIP(r);
  // Address and user name are counted separately, and either one can block. Asking first spares a
  // blocked caller's request the slow derivation.
  if (limiter.blocked(kLimitLogin, ip) || limiter.blocked(kLimitLoginUser, userText)) {
    throw ApiError(429, std::string(kTooManyFailures));
  }

  std::string userID, hash;
  // ID and hash are copied out, so the derivation below runs without holding the store. Both stay
  // empty for an unknown or disabled account.
  app.store().Read([&](const Tx& tx) {
    const Obj* u = findAccount(tx, user);
    if (!u || !u->B("loginEnabled")) return;
    userID = u->ID;
    hash = secret(tx, "pw:" + userID);
  });
  // Always throws, so the code after a call to it runs only for an attempt that was not refused.
  const auto refuse = [&](std::string_view shownUser, std::string_view event,
                          std::string_view detail, std::string_view message) {
    limiter.fail(kLimitLogin, ip);
    limiter.fail(kLimitLoginUser, userText);
    auditName(&guards.log, &r, shownUser, event, detail, false);
    throw ApiError(401, std::string(message));
  };
  // An unknown or disabled account costs the same derivation as a wrong password, so the
  // time of the answer does not tell which accounts exist.
  const bool ok = hash.empty() ? checkPasswordDummy(password, guards.kdf)
                               : checkPassword(hash, password, guards.kdf);
  if (!ok) refuse(user, "login.fail", "Benutzername oder Kennwort falsch", kWrongLogin);

  // Sign-in is the moment when the plain password is at hand and known to be right, so an outdated
  // hash is renewed here, again outside the write.
  const std::string rehash = passwordNeedsRehash(hash) ? hashPassword(password) : "";
  std::string name;
  bool enrolled = false, verified = false, mustEnroll = false;
  app.store().Write([&](Tx& tx) {
    const Obj* u = tx.Get(userID);
    if (!u) return;
    name = u->S("displayName");
    enrolled = !secret(tx, "totp:" + userID).empty();
    // With no verifier installed, verified stays false and an enrolled account is refused; the
    // second factor is never skipped.
    if (enrolled && !code.empty() && guards.verifySecondFactor) {
      verified = guards.verifySecondFactor(tx, userID, code);
    }
    // Concerns only accounts without a second factor, and among them only those with console
    // access. They still get a session, marked below as having to enrol.
    if (!enrolled && tx.SettingStr("mfaRequired", "") == "true") {
      mustEnroll = permFor(tx, *u).Console();
    }
    // An enrolled account without a right code is not signed in yet, so its last login stays as it
    // was. The renewed hash is stored either way, because the password has already been proved.
    if (!enrolled || verified) tx.Mut(u)->SetT("lastLogin", tx.now());
    if (!rehash.empty()) tx.Secrets()["pw:" + userID] = rehash;
  });

  // The password was right but the code is missing: no session, and no failure counted. A wrong
  // code is refused below and does count.
  if (enrolled && code.empty()) {
    writeJSON(w, {{"mfa", true}});
    return;
  }
  if (enrolled && !verified) refuse(name, "login.mfa.fail", "", kWrongCode);

  // The callback puts the second-factor flags into the new session.
  newSession(app, w, r, userID, remember, {[&](Session& s) {
               s.MFA = enrolled;
               s.MustEnroll = mustEnroll;
             }});
  std::string detail = enrolled ? "mit zweitem Faktor" : "nur Kennwort";
  if (mustEnroll) detail += " – Einrichtung des zweiten Faktors erforderlich";
  const AuditCaller who{name, userID};
  audit(&guards.log, &r, &who, "login", detail, true);
  writeJSON(w, {{"ok", true}, {"mfaSetup", mustEnroll}});
}

void hLogout(App& app, ResponseWriter& w, Request& r) {
  // The caller is looked up and logged before the session is dropped, because afterwards it could
  // no longer be named. Without a session the answer is the same, and the cookie is cleared all
  // the same.
  if (std::optional<Perm> p = app.currentPerm(r)) {
    const AuditCaller who{p->Name, p->UserID};
    audit(secLog(app), &r, &who, "logout", "", true);
  }
  dropSession(app, r);
  w.header().add("Set-Cookie", clearSessionCookie());
  writeJSON(w, {{"ok", true}});
}

// Gathers what the signed-in client needs at start from a single read, so account, navigation and
// settings fit together. An account that has vanished since the session began gets 401.
void hSession(App& app, ResponseWriter& w, const Perm& p) {
  Json answer = app.store().Read([&](const Tx& tx) {
    const Obj* user = tx.Get(p.UserID);
    if (!user) throw ApiError(401, "Nicht angemeldet");
    const std::string orgID = user->R1("org");
    const Obj* org = tx.Get(orgID);

    Json me = {{"id", user->ID},
               {"name", user->S("displayName")},
               {"userName", user->S("userName")},
               {"email", user->S("email")},
               {"profiles", Json(std::vector<std::string>(p.Profiles.begin(), p.Profiles.end()))},
               {"admin", p.Admin()},
               {"console", p.Console()},
               {"org", org ? org->S("displayName") : ""},
               {"orgId", orgID},
               {"tenant", user->S("consoleTenant")}};

    Json nav = tx.D().Nav;
    if (nav.is_array()) {
      Json mine = Json::array();
      for (const Json& node : nav) {
        const std::string* owner = memberString(node, "owner");
        // Nodes with no owner or an empty one are shared. With owners "", "u1" and "u2", user u1
        // gets the first two.
        if (!owner || owner->empty() || *owner == p.UserID) mine.push_back(node);
      }
      nav = std::move(mine);
    }

    Json settings = Json::object();
    for (std::string_view key : kPublicSettings) {
      auto it = tx.D().Settings.find(key);
      // A setting that is not stored is sent as null, so the client finds all the keys.
      settings[std::string(key)] = it == tx.D().Settings.end() ? Json(nullptr) : it->second;
    }

    Json write = Json::object();
    for (const Class& c : classes()) write[c.name] = p.CanWrite(c.name);

    return Json{{"me", std::move(me)},
                {"classes", classesJson()},
                {"lists", tx.D().Lists},
                {"nav", std::move(nav)},
                {"settings", std::move(settings)},
                {"server", hostName()},
                {"version", kVersion},
                {"name", kProductName},
                {"write", std::move(write)}};
  });
  writeJSON(w, answer);
}

// Stores the chosen organisation on the user, where hSession reads it back as "tenant". An empty
// "org" clears the choice and needs no lookup.
void hSetTenant(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  const std::string org(trimSpace(text(body, "org")));
  try {
    app.store().Write([&](Tx& tx) {
      if (!org.empty()) {
        const Obj* o = tx.Get(org);
        // Checked before anything is changed, so a refusal leaves the old choice. An unknown ID,
        // another class and an organisation the caller may not see all end in the same 400.
        if (!o || o->Class != "Organisation" || !p.SeesOrg(o->ID)) throw Error("Kunde");
      }
      Obj* me = tx.Mut(p.UserID);
      if (!me) throw Error("Benutzer");
      me->P["consoleTenant"] = org;
    });
  } catch (const Error&) {
    throw ApiError(400, "Kunde nicht gefunden");
  }
  writeJSON(w, {{"ok", true}, {"org", org}});
}

}  // namespace

// Set-up is open only while there is neither a marker nor an account that can sign in. The marker
// keeps it closed even when all accounts are disabled later.
bool needsSetup(const Tx& tx) {
  return secret(tx, std::string(kSetupMarker)).empty() && !anyAccount(tx);
}

// Opens a read of its own; code already inside a transaction uses the overload above with its Tx.
bool needsSetup(App& app) {
  return app.store().Read([](const Tx& tx) { return needsSetup(tx); });
}

// The open routes must work without a session. The session answer requires one, and the tenant
// choice is registered as a console route.
void addLoginRoutes(Routes& r) {
  App& app = r.app();
  r.open("GET /api/meta", [&app](ResponseWriter& w, Request&) { hMeta(app, w); });
  r.open("POST /api/setup", [&app](ResponseWriter& w, Request& q) { hSetup(app, w, q); });
  r.open("POST /api/login", [&app](ResponseWriter& w, Request& q) { hLogin(app, w, q); });
  r.open("POST /api/logout", [&app](ResponseWriter& w, Request& q) { hLogout(app, w, q); });
  r.session("GET /api/session",
            [&app](ResponseWriter& w, Request&, const Perm& p) { hSession(app, w, p); });
  r.console("PUT /api/me/tenant",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hSetTenant(app, w, q, p); });
}

// Adds the marker to a store that has a usable account but no marker yet. Without it, disabling
// the last such account would open set-up again.
void markSetUp(App& app) {
  const bool missing = app.store().Read(
      [](const Tx& tx) { return secret(tx, std::string(kSetupMarker)).empty() && anyAccount(tx); });
  // Leaves without a write when there is nothing to add, since a write makes the store dirty.
  if (!missing) return;
  app.store().Write([](Tx& tx) { tx.Secrets()[kSetupMarker] = formatRFC3339(tx.now()); });
}

void recordServerStart(App& app) {
  SecEvent e;
  e.User = kSecLogServerUser;
  e.Event = "server.start";
  e.Detail = fmt::format("{} {} auf {}{}", kProductName, kVersion, app.listenAddr,
                         app.config.tlsCert.empty() ? "" : " (HTTPS)");
  e.OK = true;
  // There may be no security log; the event is then dropped.
  if (SecLog* log = secLog(app)) log->add(std::move(e));
}

}  // namespace pelkar
