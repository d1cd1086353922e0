// The session wrappers: the "sid" cookie resolved to a stored session and the caller's
// profiles, and the console and administrator rules on top.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "access_support.h"
#include "base/text.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "server_support.h"
#include "store/ids.h"

namespace pelkar::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Tests plant sessions in the store and send requests through a mux whose handlers only echo the
// caller they were given, so status and body show what the wrapper decided. The fixture's now_ is
// the store's clock, and moving it ages sessions without waiting. session() files a record under
// the hash of a fresh token, get() presents that token as the sid cookie, and stored() reads the
// record back to tell a refresh, a deletion and an untouched session apart. newSession and
// dropSession are called directly, without the mux.
std::string stamp(const Time& t) {
  return formatRFC3339Nano(t);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ at each call, so assigning now_ in a test is enough to change the time
    // for the next request.
    app_->store().setClock([this] { return now_; });
    app_->store().Write([&](Tx& tx) {
      testing::addRole(tx, "role.admin", "admin", true);
      testing::addRole(tx, "role.advop", "advop", false);
      testing::addRole(tx, "role.author", "author", false);
      testing::addRole(tx, "role.enduser", "enduser", false);
      user(tx, "u-admin", {"role.admin"}, true);
      user(tx, "u-ops", {"role.advop", "role.author"}, true);
      user(tx, "u-end", {"role.enduser"}, true);
      user(tx, "u-noroles", {}, true);
      user(tx, "u-off", {"role.admin"}, false);
      Obj* gone = user(tx, "u-gone", {"role.admin"}, true);
      gone->Deleted = true;
      // This account gets in although its login is off: with an otp session, the portalAudit flag
      // and a customer in org it answers as a portal caller. The twin below lacks the customer and
      // is refused.
      Obj* contact = user(tx, "u-contact", {}, false);
      contact->P["portalAudit"] = true;
      contact->Rel["org"] = {"org-1"};
      user(tx, "u-contact-noorg", {}, false)->P["portalAudit"] = true;
    });
    Routes r(*app_);
    auto echo = [](ResponseWriter& w, Request&, const Perm& p) {
      // One body shows both who was recognised and how: "u-end" for a normal account, "u-contact
      // portal" for a portal contact.
      w.write(p.UserID + (p.OrgPortal ? " portal" : ""));
    };
    r.session("GET /api/session", echo);
    r.session("GET /api/me", echo);
    r.session("GET /api/me/security", echo);
    r.session("GET /api/objects/{id}", echo);
    r.console("GET /api/konsole", echo);
    r.admin("GET /api/admin", echo);
    mux_ = r.mux();
  }

  static Obj* user(Tx& tx, const char* id, std::vector<std::string> roles, bool login) {
    Obj o;
    o.ID = id;
    o.Class = "User";
    o.P["displayName"] = std::string("Name ") + id;
    o.P["loginEnabled"] = login;
    // An account without roles gets no roles relation at all, rather than an empty list.
    if (!roles.empty()) o.Rel["roles"] = std::move(roles);
    // The pointer leads to the object inside the transaction, so callers may go on changing it
    // within the same Write, as SetUp does with Deleted and portalAudit.
    return tx.Add(std::move(o));
  }

  // Stores a session for `userId` and returns its cookie token.
  std::string session(const std::string& userId, Json extra = Json::object()) {
    std::string token = randToken(32);
    Json s = {{"user_id", userId},
              {"expires", stamp(now_.add(std::chrono::hours(12)))},
              {"last_seen", stamp(now_)}};
    // Keys in extra replace the defaults or add to them: {"expires", past} ends the lifetime while
    // last_seen stays fresh, and {"otp", true} adds a key.
    s.update(extra);
    // The store is keyed by the hash; the token itself exists only in the cookie and in the test.
    app_->store().Write([&](Tx& tx) { tx.Sessions()[sha(token)] = s; });
    return token;
  }

  Answer get(const std::string& path, const std::string& token) {
    // The lang cookie comes first so that sid has to be found by name and not by its place at the
    // start of the header.
    Request r = makeRequest("GET", path, {{"Cookie", "lang=de; sid=" + token}});
    return record([&](ResponseWriter& w) { mux_->serve(w, r); });
  }

  std::optional<Json> stored(const std::string& token) {
    return app_->store().Read([&](const Tx& tx) -> std::optional<Json> {
      auto it = tx.D().Sessions.find(sha(token));
      // nullopt means the record is gone. A found record is copied out, so it stays usable after
      // the read ends and does not follow later changes.
      if (it == tx.D().Sessions.end()) return std::nullopt;
      return it->second;
    });
  }

  Time now_ = parseRFC3339("2026-12-15T09:00:00Z").value();
  ServerTestDir dir_;
  // Members are built in order of declaration, and app_ is made by dir_, so dir_ must stay above
  // it. now_ comes first and so outlives the App whose clock reads it.
  std::unique_ptr<App> app_ = dir_.app();
  std::shared_ptr<ServeMux> mux_;
};

TEST_F(SessionTest, InvalidSessionsAreNotSignedIn) {
  const Time past = now_.add(-std::chrono::hours(1));
  const std::string cases[] = {
      "",                                              // empty cookie value
      "unbekannt",                                     // no such session
      session("u-admin", {{"expires", stamp(past)}}),  // lifetime over
      session("u-off"),                                // login switched off
      session("u-gone"),                               // user deleted
      session("u-missing"),                            // user never existed
      session("u-contact-noorg", {{"otp", true}}),     // portal contact without customer
      session("u-admin", {{"expires", "morgen"}}),     // unreadable lifetime
  };
  for (const std::string& token : cases) {
    Answer w = get("/api/session", token);
    EXPECT_EQ(w.code, 401) << token;
    // The same text for every cause: the answer does not reveal whether the session, its lifetime
    // or the account was the problem.
    EXPECT_EQ(w.body, "{\"error\":\"Nicht angemeldet\"}\n");
  }
  Request noCookie = makeRequest("GET", "/api/session");
  EXPECT_EQ(record([&](ResponseWriter& w) { mux_->serve(w, noCookie); }).code, 401);
}

TEST_F(SessionTest, ProfilesDecideConsoleAndAdministratorAccess) {
  const std::string consoleRefusal =
      "{\"error\":\"Dieses Konto hat keinen Zugriff auf die Konsole. Bitte das "
      "Self-Service-Portal verwenden.\"}\n";
  const std::string adminRefusal = "{\"error\":\"Nur für Administratoren\"}\n";
  struct Case {
    std::string token;
    const char* path;
    int status;
    std::string body;
  };
  const std::string admin = session("u-admin"), ops = session("u-ops"), end = session("u-end"),
                    none = session("u-noroles"), portal = session("u-contact", {{"otp", true}});
  // u-ops marks the line between the two rules, passing the console and failing the administrator
  // route. Accounts refused by the console still have a valid session, hence 403 and not 401.
  const Case cases[] = {
      {admin, "/api/konsole", 200, "u-admin"},
      {admin, "/api/admin", 200, "u-admin"},
      {ops, "/api/konsole", 200, "u-ops"},
      {ops, "/api/admin", 403, adminRefusal},
      {end, "/api/session", 200, "u-end"},
      {end, "/api/konsole", 403, consoleRefusal},
      {none, "/api/konsole", 403, consoleRefusal},
      {portal, "/api/session", 200, "u-contact portal"},
      {portal, "/api/konsole", 403, consoleRefusal},
  };
  for (const Case& c : cases) {
    Answer w = get(c.path, c.token);
    EXPECT_EQ(w.code, c.status) << c.path << " " << c.body;
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(SessionTest, SessionThatMustEnrolReachesOnlyItsOwnPages) {
  const std::string token = session("u-admin", {{"must_enroll", true}});
  EXPECT_EQ(get("/api/session", token).code, 200);
  EXPECT_EQ(get("/api/me/security", token).code, 200);
  // An administrator's profile does not help while must_enroll is set. /api/me is refused although
  // /api/me/security below it passes, so the exception is tied to the exact page.
  for (const char* refused : {"/api/me", "/api/objects/x", "/api/konsole"}) {
    Answer w = get(refused, token);
    EXPECT_EQ(w.code, 403) << refused;
    EXPECT_EQ(w.body,
              R"({"error":"Bitte zuerst die Zwei-Faktor-Anmeldung einrichten","mfaSetup":true})");
    EXPECT_EQ(w.body.size(), 77u);
  }
}

TEST_F(SessionTest, IdleSessionsEndAndBusyOnesAreRefreshedAtMostOnceAMinute) {
  const std::string token = session("u-admin");
  const Time start = now_;
  now_ = start.add(seconds(60));
  EXPECT_EQ(get("/api/session", token).code, 200);
  // The write needs more than 60 seconds since last_seen: at 60 the old stamp stays, at 61 it is
  // replaced.
  EXPECT_EQ((*stored(token))["last_seen"], stamp(start)) << "60 seconds do not write";
  now_ = start.add(seconds(61));
  EXPECT_EQ(get("/api/session", token).code, 200);
  EXPECT_EQ((*stored(token))["last_seen"], stamp(now_));

  // Idle time counts from the last recorded use: 120 minutes pass, more do not.
  const Time seen = now_;
  now_ = seen.add(minutes(120));
  EXPECT_EQ(get("/api/session", token).code, 200);
  // The request at exactly 120 minutes passed and moved last_seen forward, so this step counts
  // from there: one second over the limit.
  now_ = now_.add(minutes(120)).add(seconds(1));
  EXPECT_EQ(get("/api/session", token).code, 401);
  // An idle session is deleted by the request that finds it, unlike one whose lifetime is over.
  EXPECT_FALSE(stored(token));
  const std::vector<SecEvent> events = secEvents(*app_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Event, "session.idle");
  EXPECT_EQ(events.back().User, "Name u-admin");
  EXPECT_TRUE(events.back().OK);
  EXPECT_EQ(events.back().IP, "127.0.0.1");

  struct Setting {
    Json value;
    bool kept;  // a session unused for 600 minutes still passes
  };
  // With 0 and -5 the session outlasts the default 120 minutes, so such values lift the limit.
  // 599.5 must not be rounded up, because 600 unused minutes would then just pass.
  const Setting settings[] = {{0, true}, {-5, true}, {"30", false}, {700.9, true}, {599.5, false}};
  for (const Setting& c : settings) {
    // Written straight into the store, past the rules of a settings save, so that odd values and
    // types reach the idle check.
    app_->store().Write([&](Tx& tx) { tx.Settings()["sessionIdleMinutes"] = c.value; });
    const std::string old = session("u-admin", {{"last_seen", stamp(now_.add(-minutes(600)))}});
    EXPECT_EQ(get("/api/session", old).code, c.kept ? 200 : 401) << c.value;
  }
}

TEST_F(SessionTest, NewSessionsSetTheCookieAndSweepExpiredOnes) {
  const std::string expired = session("u-admin", {{"expires", stamp(now_.add(-seconds(1)))}});
  const std::string live = session("u-admin");
  struct Case {
    bool remember, tls, secureCookies;
    const char* cookieTail;
    std::chrono::hours lifetime;
  };
  // Remembered sessions last 168 hours, and 168 * 3600 gives the Max-Age of 604800. Without it the
  // cookie has no Max-Age and ends with the browser session, while the record still runs 12 hours.
  // Secure appears if either the request came over TLS or the App demands it.
  const Case cases[] = {
      {true, false, false, "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax",
       std::chrono::hours(168)},
      {false, false, false, "; Path=/; HttpOnly; SameSite=Lax", std::chrono::hours(12)},
      {false, true, false, "; Path=/; HttpOnly; Secure; SameSite=Lax", std::chrono::hours(12)},
      {true, false, true, "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax",
       std::chrono::hours(168)},
  };
  for (const Case& c : cases) {
    app_->secureCookies = c.secureCookies;
    // An IPv6 address with brackets and port; the stored record must hold the bare "2001:db8::7".
    Request r = makeRequest("POST", "/api/login", {}, "", "[2001:db8::7]:4431");
    r.setTls(c.tls);
    Answer a = record([&](ResponseWriter& w) {
      newSession(*app_, w, r, "u-admin", c.remember, {[](Session& s) { s.MustEnroll = true; }});
    });
    const std::string cookie = a.headers.get("Set-Cookie");
    ASSERT_TRUE(hasPrefix(cookie, "sid=")) << cookie;
    // The token starts after the four characters of "sid=". With any length other than 43 the tail
    // compared next would not line up.
    const std::string token = cookie.substr(4, 43);
    EXPECT_EQ(cookie, "sid=" + token + c.cookieTail);
    std::optional<Json> s = stored(token);
    ASSERT_TRUE(s);
    // Comparing the dumps pins the whole record, so an additional or missing key fails too.
    // must_enroll shows that the callback ran before the session was stored.
    EXPECT_EQ(s->dump(), Json({{"user_id", "u-admin"},
                               {"expires", stamp(now_.add(c.lifetime))},
                               {"created", stamp(now_)},
                               {"last_seen", stamp(now_)},
                               {"confirmed", stamp(now_)},
                               {"must_enroll", true},
                               {"ip", "2001:db8::7"}})
                             .dump());
  }
  EXPECT_FALSE(stored(expired)) << "swept by the next new session";
  EXPECT_TRUE(stored(live));

  // The lifetime is fixed: use does not extend it.
  now_ = now_.add(std::chrono::hours(12)).add(seconds(1));
  EXPECT_EQ(get("/api/session", live).code, 401);
  // The session has also been unused for twelve hours, and the idle rule would have deleted it.
  // That it is still there shows that the lifetime is checked first.
  EXPECT_TRUE(stored(live)) << "refused, but kept until the next sweep";
}

TEST_F(SessionTest, DropSessionDeletesOnlyTheCookiesSession) {
  const std::string mine = session("u-admin"), other = session("u-admin");
  dropSession(*app_, makeRequest("POST", "/api/logout", {{"Cookie", "sid=" + mine}}));
  // A logout without any cookie must do nothing, neither fail nor touch another session.
  dropSession(*app_, makeRequest("POST", "/api/logout"));
  EXPECT_FALSE(stored(mine));
  EXPECT_TRUE(stored(other));
  // Max-Age=0 makes the browser drop the cookie. The path has to equal the one it was set with, or
  // the browser would take it for a different cookie.
  EXPECT_EQ(clearSessionCookie(), "sid=; Path=/; Max-Age=0; HttpOnly");
}

TEST_F(SessionTest, LoginSwitchTakesEffectOnTheNextRequest) {
  const std::string token = session("u-admin");
  auto setLogin = [&](bool on) {
    app_->store().Write([&](Tx& tx) { tx.Mut("u-admin")->P["loginEnabled"] = on; });
  };
  setLogin(false);
  // The account is looked up again on each request. The refusal leaves the session in place, which
  // is why the same token works once login is back on.
  EXPECT_EQ(get("/api/session", token).code, 401);
  setLogin(true);
  EXPECT_EQ(get("/api/session", token).code, 200);
}

}  // namespace
}  // namespace pelkar::testing
