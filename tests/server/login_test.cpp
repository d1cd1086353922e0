// The console's front door through the whole route table: meta, the one-time setup,
// password login with the failure counter and the second-factor answers, logout, the
// session bootstrap and the customer filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_support.h"
#include "auth/password.h"
#include "base/text.h"
#include "server/login.h"
#include "server_support.h"
#include "store/ids.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Every test gets its own data directory and app. Requests go through the handler from routes(),
// while accounts, settings and secrets are written straight into the store, and the results are
// read back from the answer, the store, the failure counter and the security log.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any request runs, so logins use the cheap derivation. It also counts its calls
    // and iterations, which the tests on refused and blocked logins read.
    accessGuards(*app_).kdf = cheapKdf;
    app_->store().Write([&](Tx& tx) {
      testing::addRole(tx, "role.admin", "admin", true, {});
      testing::addRole(tx, "role.incident", "incident", false, {"org-x"});
      testing::addRole(tx, "role.enduser", "enduser", false, {});
      // role.incident lists org-x alone, so org-y serves as a customer that exists but lies
      // outside that role.
      org(tx, "org-x", "Kunde X", "");
      org(tx, "org-y", "Kunde Y", "");
      // An existing object that is not an organisation; the customer filter test offers its ID as
      // a wrong choice.
      Obj ticket;
      ticket.ID = "inc-1";
      ticket.Class = "Incident";
      tx.Add(std::move(ticket));
    });
  }

  static void org(Tx& tx, const char* id, const char* name, const char* parent) {
    Obj o;
    o.ID = id;
    o.Class = "Organisation";
    o.P["displayName"] = name;
    // Looks at the first character, so "" means no parent and the relation is left out. The
    // pointer itself must not be null.
    if (*parent) o.Rel["org"] = {parent};
    tx.Add(std::move(o));
  }

  // An account that signs in with `password` (checked by the cheap derivation).
  void account(const std::string& id, const std::string& userName, const std::string& role,
               const std::string& password = "Richtig-Geheim-1", bool login = true) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = "User";
      o.P["displayName"] = "Name " + id;
      o.P["userName"] = userName;
      o.P["email"] = id + "@beispiel.de";
      o.P["loginEnabled"] = login;
      if (!role.empty()) o.Rel["roles"] = {role};
      tx.Add(std::move(o));
      // The hash is stored under "pw:" plus the account ID, apart from the object, and in the same
      // write, so no account is visible without its password.
      tx.Secrets()["pw:" + id] = cheapHash(password);
    });
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& sid = "", std::string remote = "127.0.0.1:50000") {
    Hdrs h{{"X-Requested-With", "Pelkar"}};
    // An empty sid sends no Cookie header at all, which makes the call anonymous.
    if (!sid.empty()) h.emplace_back("Cookie", "sid=" + sid);
    Request r = makeRequest(method, path, h, body, std::move(remote));
    return record([&](ResponseWriter& w) { routes_(w, r); });
  }

  Answer login(const std::string& user, const std::string& password, const std::string& extra = "",
               std::string remote = "127.0.0.1:50000") {
    Json body = {{"user", user}, {"password", password}};
    // The extra text must be a JSON object. Its keys are merged into the body and would replace
    // "user" or "password" if they had the same name.
    if (!extra.empty()) body.update(Json::parse(extra));
    return call("POST", "/api/login", body.dump(), "", std::move(remote));
  }

  // Cuts the token out of the cookie: for "sid=abc; Path=/" the semicolon is at 7, so 7 - 4 = 3
  // characters from position 4 give "abc". An answer without a sid cookie gives "", as does the
  // clearing cookie of a logout.
  static std::string tokenOf(const Answer& a) {
    const std::string c = a.headers.get("Set-Cookie");
    if (!hasPrefix(c, "sid=")) return {};
    return c.substr(4, c.find(';') - 4);
  }

  // Sessions are keyed by sha(token), so the token from the cookie has to be hashed before the
  // lookup. The entry is returned by value and stays usable after the read has ended.
  std::optional<Json> session(const std::string& token) {
    return app_->store().Read([&](const Tx& tx) -> std::optional<Json> {
      auto it = tx.D().Sessions.find(sha(token));
      if (it == tx.D().Sessions.end()) return std::nullopt;
      return it->second;
    });
  }

  size_t failures(std::string_view key) { return accessGuards(*app_).limiter.entries(key); }

  // The order of these three members matters: app_ is built from dir_ and routes_ from app_, and
  // destruction runs in reverse, so the handler goes before the app and the app before its
  // directory.
  std::unique_ptr<ServerTestDir> dir_ = std::make_unique<ServerTestDir>();
  std::unique_ptr<App> app_ = dir_->app();
  Handler routes_ = app_->routes();
};

// The blanks around name, user name and company are deliberate input: the stored values are
// expected without them.
constexpr const char* kSetup =
    R"({"name":" Erika Muster ","userName":" erika ","email":"erika@beispiel.de",)"
    R"("password":"Lange-Wiese-2026","company":" Muster GmbH "})";

TEST_F(LoginTest, SetupCreatesTheFirstAdministratorOnceAndForAll) {
  Answer meta = call("GET", "/api/meta");
  ASSERT_EQ(meta.code, 200);
  Json m = Json::parse(meta.body);
  EXPECT_EQ(m["name"], "Pelkar");
  EXPECT_EQ(m["version"], "2.3.0");
  // SetUp has already created roles and customers, but no user; those alone do not count as set
  // up.
  EXPECT_TRUE(m["setup"].get<bool>());
  EXPECT_FALSE(m["build"].get<std::string>().empty());
  EXPECT_TRUE(m["server"].is_string());

  struct Refusal {
    const char* body;
    int status;
    const char* message;
  };
  // The rows also fix the order of the checks. The fourth has empty names and a password of 9
  // characters, and the password message wins. The fifth reaches the name check only because
  // "PassWord" is accepted in any case, and its name of two blanks counts as empty.
  const Refusal refusals[] = {
      {"", 400, "ungültige Anfrage"},
      {"[1]", 400, "ungültige Anfrage"},
      {R"({"name":"A","userName":"a","password":12})", 400, "ungültige Anfrage"},
      {R"({"name":"","userName":"","password":"neun-zch9"})", 400,
       "Das Kennwort muss mindestens 10 Zeichen lang sein"},
      {R"({"NAME":"  ","username":"erika","PassWord":"Lange-Wiese-2026"})", 400,
       "Name und Benutzername angeben"},
  };
  for (const Refusal& c : refusals) {
    Answer a = call("POST", "/api/setup", c.body);
    EXPECT_EQ(a.code, c.status) << c.body;
    EXPECT_EQ(a.body, Json({{"error", c.message}}).dump() + "\n") << c.body;
  }

  Answer ok = call("POST", "/api/setup", kSetup);
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  const std::string token = tokenOf(ok);
  // Setup signs the new administrator in at once, with a cookie kept for 604800 seconds, which is
  // 7 * 24 * 3600 or seven days.
  EXPECT_EQ(ok.headers.get("Set-Cookie"),
            "sid=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  std::string adminID;
  app_->store().Read([&](const Tx& tx) {
    const std::vector<const Obj*> users = tx.Live("User");
    // A failed ASSERT leaves only this lambda, not the test. It still protects the access to
    // users[0] below.
    ASSERT_EQ(users.size(), 1u);
    const Obj& u = *users[0];
    adminID = u.ID;
    EXPECT_EQ(u.S("displayName"), "Erika Muster");
    EXPECT_EQ(u.S("userName"), "erika");
    EXPECT_TRUE(u.B("loginEnabled"));
    EXPECT_EQ(u.Rel.at("roles"), std::vector<std::string>{"role.admin"});
    EXPECT_TRUE(checkPassword(tx.D().Secrets.at("pw:" + u.ID), "Lange-Wiese-2026"));
    EXPECT_EQ(tx.D().Settings.at("companyName"), "Muster GmbH");
    EXPECT_EQ(session(token).value_or(Json())["user_id"], u.ID);
  });
  EXPECT_FALSE(Json::parse(call("GET", "/api/meta").body)["setup"].get<bool>());
  const std::vector<SecEvent> events = secEvents(*app_);
  // back() on an empty vector is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Event, "setup");
  EXPECT_EQ(events.back().User, "Erika Muster");
  EXPECT_EQ(events.back().Detail, "Erstes Administratorkonto angelegt");

  // The password has only 4 characters, yet 409 is expected instead of the 400 for a short
  // password: whether setup is done gets checked before the content.
  const std::string again = R"({"name":"Max","userName":"max","password":"kurz"})";
  auto expectRefused = [&](const char* when) {
    Answer a = call("POST", "/api/setup", again);
    EXPECT_EQ(a.code, 409) << when;
    EXPECT_EQ(a.body, "{\"error\":\"Bereits eingerichtet\"}\n") << when;
    EXPECT_FALSE(a.headers.has("Set-Cookie")) << when;
  };
  expectRefused("after the setup");

  // Every administrator gone: the open route still hands out none, also after a restart.
  app_->store().Write([&](Tx& tx) { tx.Mut(adminID)->P["loginEnabled"] = false; });
  expectRefused("with the administrator disabled");
  app_->store().Write([&](Tx& tx) { tx.Remove(adminID); });
  // Saved before the app goes, so the next one loads a store in which the administrator is already
  // deleted.
  app_->store().Save();
  // The handler was made by the old app and must be dropped before it. The old app in turn is
  // destroyed before a second one opens the same directory. SetUp does not run again for the new
  // app.
  routes_ = nullptr;
  app_.reset();
  app_ = dir_->app();
  routes_ = app_->routes();
  expectRefused("with the administrator deleted, after a restart");
  EXPECT_FALSE(Json::parse(call("GET", "/api/meta").body)["setup"].get<bool>());
}

TEST_F(LoginTest, DirectoriesSetUpBeforeTheMarkerGetItAtStart) {
  account("u-old", "alt", "role.admin");
  // The administrator has to exist at this moment, since the marker is derived from a directory
  // already in use. Once written, it outlasts the account removed in the next line.
  markSetUp(*app_);
  app_->store().Write([&](Tx& tx) { tx.Remove("u-old"); });
  EXPECT_FALSE(needsSetup(*app_));
  EXPECT_EQ(call("POST", "/api/setup", kSetup).code, 409);
}

TEST_F(LoginTest, PasswordLoginFindsTheAccountAndCountsFailures) {
  account("u-1", "Erika", "role.incident");
  account("u-off", "gesperrt", "role.incident", "Richtig-Geheim-1", false);

  // The stored name is "Erika": surrounding blanks and upper or lower case make no difference to
  // the lookup.
  Answer ok = login("  ERIKA ", "Richtig-Geheim-1");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body), Json({{"ok", true}, {"mfaSetup", false}}));
  const std::string token = tokenOf(ok);
  // Without "remember" there is no Max-Age, so the browser drops the cookie at the end of its own
  // session.
  EXPECT_EQ(ok.headers.get("Set-Cookie"), "sid=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  // After a password alone the key is absent, not false; code that reads the session must allow
  // for that.
  EXPECT_FALSE(session(token).value_or(Json()).contains("mfa"));
  EXPECT_EQ(login("U-1@Beispiel.de", "Richtig-Geheim-1", R"({"remember":true})")
                    .headers.get("Set-Cookie")
                    .find("Max-Age=604800") != std::string::npos,
            true)
      << "by e-mail address, kept by the browser";
  app_->store().Read([](const Tx& tx) { EXPECT_FALSE(tx.Get("u-1")->T("lastLogin").isZero()); });
  SecEvent last = secEvents(*app_).back();
  EXPECT_EQ(last.Event, "login");
  EXPECT_EQ(last.User, "Name u-1");
  EXPECT_EQ(last.UserID, "u-1");
  EXPECT_EQ(last.Detail, "nur Kennwort");

  // Wrong password, disabled and unknown accounts, an empty name: one answer, one
  // derivation of the full cost each, one failure under each key.
  const char* refused[][2] = {
      {"erika", "Falsch-Geheim-1"},
      {"gesperrt", "Richtig-Geheim-1"},
      {"niemand", "Richtig-Geheim-1"},
      {"", "Richtig-Geheim-1"},
  };
  for (const auto& [user, password] : refused) {
    // The counters are global and keep running across requests, so each row starts them from zero.
    cheapKdfCalls = 0;
    cheapKdfIterations = 0;
    // The address key collects the failures of all rows, hence the comparison with the value
    // before. Each name appears in one row only, so its own key must stand at exactly 1.
    const size_t before = failures("login:127.0.0.1");
    Answer a = login(user, password);
    EXPECT_EQ(a.code, 401) << user;
    EXPECT_EQ(a.body, "{\"error\":\"Benutzername oder Kennwort ist falsch\"}\n");
    EXPECT_FALSE(a.headers.has("Set-Cookie"));
    EXPECT_EQ(cheapKdfCalls, 1) << user;
    // The full iteration count is spent even for an unknown or empty name, where there is no
    // stored hash to check. The work done therefore does not tell whether an account exists.
    EXPECT_EQ(cheapKdfIterations, kPasswordIterations) << user;
    EXPECT_EQ(failures("login:127.0.0.1"), before + 1);
    EXPECT_EQ(failures(std::string("login-user:") + user), 1u) << user;
    last = secEvents(*app_).back();
    EXPECT_EQ(last.Event, "login.fail");
    // The log keeps the name as typed, because a refused login may belong to no account. A
    // successful login logs the display name instead.
    EXPECT_EQ(last.User, user);
    EXPECT_EQ(last.Detail, "Benutzername oder Kennwort falsch");
    EXPECT_FALSE(last.OK);
  }
  // "remember" must be a boolean; a string makes the whole request invalid instead of being read
  // as true or false.
  EXPECT_EQ(login("erika", "x", R"({"remember":"ja"})").code, 400);
}

TEST_F(LoginTest, TooManyFailuresBlockEvenTheRightPassword) {
  account("u-1", "erika", "role.incident");
  account("u-2", "max", "role.incident");
  for (int i = 0; i < 10; ++i) {
    // Both spellings count under the one key "login-user:erika". The tenth wrong try is still
    // checked and answered with 401; the block starts with the next one.
    EXPECT_EQ(login(i % 2 ? "Erika" : " erika", "Falsch-Geheim-1").code, 401) << i;
  }
  cheapKdfCalls = 0;
  Answer blocked = login("ERIKA", "Richtig-Geheim-1");
  EXPECT_EQ(blocked.code, 429);
  EXPECT_EQ(blocked.body,
            "{\"error\":\"Zu viele Fehlversuche. Bitte in 10 Minuten erneut versuchen.\"}\n");
  EXPECT_EQ(cheapKdfCalls, 0) << "a blocked login checks nothing";
  // The address has 10 failures by now, well below its own limit of 50, so other names still get
  // through.
  EXPECT_EQ(login("max", "Richtig-Geheim-1").code, 200) << "another name from the same address";

  // 50 failures from one address block every name from there, and only from there.
  for (int i = 0; i < 40; ++i) accessGuards(*app_).limiter.fail("login:127.0.0.1");
  // The 10 wrong logins and the 40 added here make 50. The successful login of "max" in between
  // has not reset the count of the address.
  EXPECT_EQ(login("max", "Richtig-Geheim-1").code, 429);
  EXPECT_EQ(login("max", "Richtig-Geheim-1", "", "[::1]:4000").code, 200);
}

TEST_F(LoginTest, EnrolledSecondFactorIsAskedForAndChecked) {
  account("u-1", "erika", "role.incident");
  // The presence of this secret is what makes the account count as enrolled.
  app_->store().Write([](Tx& tx) { tx.Secrets()["totp:u-1"] = "geheim"; });

  Answer ask = login("erika", "Richtig-Geheim-1");
  EXPECT_EQ(ask.code, 200);
  // A right password without a code is an intermediate step: no cookie, no counted failure and no
  // lastLogin. The client repeats the login with the code added.
  EXPECT_EQ(ask.body, "{\"mfa\":true}\n");
  EXPECT_FALSE(ask.headers.has("Set-Cookie"));
  EXPECT_EQ(failures("login-user:erika"), 0u);
  app_->store().Read([](const Tx& tx) { EXPECT_TRUE(tx.Get("u-1")->T("lastLogin").isZero()); });

  // Without the second-factor checks nothing passes.
  Answer wrong = login("erika", "Richtig-Geheim-1", R"({"code":"123456"})");
  // No verifySecondFactor has been set yet. An enrolled account is then refused, not let in with
  // the password alone, and the try counts under both keys like a wrong password.
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(wrong.body,
            "{\"error\":\"Der Code aus der Authenticator-App ist falsch oder abgelaufen\"}\n");
  EXPECT_EQ(failures("login-user:erika"), 1u);
  EXPECT_EQ(failures("login:127.0.0.1"), 1u);
  EXPECT_EQ(secEvents(*app_).back().Event, "login.mfa.fail");
  EXPECT_EQ(secEvents(*app_).back().User, "Name u-1");

  // Compares the account ID as well as the code, so a login that handed over the wrong account
  // would fail here too.
  accessGuards(*app_).verifySecondFactor = [](Tx&, const std::string& id, std::string_view code) {
    return id == "u-1" && code == "654321";
  };
  EXPECT_EQ(login("erika", "Richtig-Geheim-1", R"({"code":"123456"})").code, 401);
  Answer ok = login("erika", "Richtig-Geheim-1", R"({"code":"654321"})");
  ASSERT_EQ(ok.code, 200);
  EXPECT_EQ(session(tokenOf(ok)).value_or(Json())["mfa"], true);
  EXPECT_EQ(secEvents(*app_).back().Detail, "mit zweitem Faktor");
}

TEST_F(LoginTest, RequiredSecondFactorMakesConsoleUsersEnrol) {
  account("u-1", "erika", "role.incident");
  account("u-end", "ende", "role.enduser");
  app_->store().Write([](Tx& tx) { tx.Settings()["mfaRequired"] = "true"; });

  Answer analyst = login("erika", "Richtig-Geheim-1");
  EXPECT_EQ(Json::parse(analyst.body), Json({{"ok", true}, {"mfaSetup", true}}));
  const std::string token = tokenOf(analyst);
  // The login succeeds, but the session is marked. The two calls below show that reading the
  // session and setting the customer filter still work with that mark.
  EXPECT_EQ(session(token).value_or(Json())["must_enroll"], true);
  EXPECT_EQ(secEvents(*app_).back().Detail,
            "nur Kennwort – Einrichtung des zweiten Faktors erforderlich");
  EXPECT_EQ(call("GET", "/api/session", "", token).code, 200);
  EXPECT_EQ(call("PUT", "/api/me/tenant", R"({"org":""})", token).code, 200);

  // The setting is the same for everyone, but an account with the enduser role is not sent to
  // enrolment.
  Answer end = login("ende", "Richtig-Geheim-1");
  EXPECT_EQ(Json::parse(end.body), Json({{"ok", true}, {"mfaSetup", false}}));
}

TEST_F(LoginTest, OlderHashesAreRenewedAtLogin) {
  account("u-1", "erika", "role.incident");
  // The older form is the salt, a dollar sign and the hex digits of a single-iteration derivation;
  // 32 bytes give 64 digits.
  const std::string legacy =
      "alt-salz$" + hexEncode(pbkdf2Sha256("Richtig-Geheim-1", "alt-salz", 1, 32));
  app_->store().Write([&](Tx& tx) { tx.Secrets()["pw:u-1"] = legacy; });
  ASSERT_EQ(login("erika", "Richtig-Geheim-1").code, 200);
  // The stored hash can only be replaced while the clear password is at hand, so the renewal is
  // expected as a side effect of the successful login.
  const std::string renewed =
      app_->store().Read([](const Tx& tx) { return tx.D().Secrets.at("pw:u-1"); });
  EXPECT_FALSE(passwordNeedsRehash(renewed));
  EXPECT_TRUE(checkPassword(renewed, "Richtig-Geheim-1"));
}

TEST_F(LoginTest, LogoutEndsTheCookiesSession) {
  account("u-1", "erika", "role.incident");
  const std::string token = tokenOf(login("erika", "Richtig-Geheim-1"));
  // A second login opens a second session beside the first. Logging out with one token must leave
  // the other valid.
  const std::string other = tokenOf(login("erika", "Richtig-Geheim-1"));
  Answer out = call("POST", "/api/logout", "", token);
  EXPECT_EQ(out.code, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // An empty value with Max-Age=0 makes the browser delete the cookie; the session in the store is
  // removed separately, as checked next.
  EXPECT_EQ(out.headers.get("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(session(token));
  EXPECT_TRUE(session(other));
  EXPECT_EQ(secEvents(*app_).back().Event, "logout");
  EXPECT_EQ(secEvents(*app_).back().UserID, "u-1");
  EXPECT_EQ(call("GET", "/api/session", "", token).code, 401);

  const size_t logged = secEvents(*app_).size();
  Answer anonymous = call("POST", "/api/logout");
  EXPECT_EQ(anonymous.code, 200);
  EXPECT_EQ(anonymous.body, "{\"ok\":true}\n");
  EXPECT_EQ(secEvents(*app_).size(), logged) << "no session, nothing logged";
}

TEST_F(LoginTest, SessionAnswerCarriesWhatTheConsoleBuildsOn) {
  account("u-1", "erika", "role.incident");
  account("u-end", "ende", "role.enduser");
  app_->store().Write([](Tx& tx) {
    Obj* u = tx.Mut("u-1");
    u->Rel["org"] = {"org-x"};
    u->P["consoleTenant"] = "org-x";
    tx.Settings()["companyName"] = "Muster GmbH";
    tx.Settings()["attachmentMaxKB"] = 2048;
    // An entry is hidden only if it belongs to another user. n1 has no owner, n2 belongs to the
    // caller and n4 has an empty owner, which counts as none; n3 belongs to u-end and drops out.
    tx.Nav() = Json::array({{{"id", "n1"}, {"name", "Alle"}},
                            {{"id", "n2"}, {"owner", "u-1"}},
                            {{"id", "n3"}, {"owner", "u-end"}},
                            {{"id", "n4"}, {"owner", ""}}});
    tx.Lists() = Json::array({{{"id", "Status"}, {"items", Json::array()}}});
  });
  Answer none = call("GET", "/api/session");
  EXPECT_EQ(none.code, 401);
  EXPECT_EQ(none.body, "{\"error\":\"Nicht angemeldet\"}\n");

  Answer a = call("GET", "/api/session", "", tokenOf(login("erika", "Richtig-Geheim-1")));
  ASSERT_EQ(a.code, 200);
  const Json s = Json::parse(a.body);
  // Compares the whole object, so a field added to "me" fails here until it is listed.
  EXPECT_EQ(s["me"], Json({{"id", "u-1"},
                           {"name", "Name u-1"},
                           {"userName", "erika"},
                           {"email", "u-1@beispiel.de"},
                           {"profiles", {"incident"}},
                           {"admin", false},
                           {"console", true},
                           {"org", "Kunde X"},
                           {"orgId", "org-x"},
                           {"tenant", "org-x"}}));
  ASSERT_EQ(s["classes"].size(), 50u);
  EXPECT_EQ(s["classes"][0]["name"], "Incident");
  // The write map has one entry for each of the 50 classes, with false spelled out, so the console
  // can look up any class without a default.
  ASSERT_EQ(s["write"].size(), 50u);
  EXPECT_TRUE(s["write"]["Incident"].get<bool>());
  EXPECT_TRUE(s["write"]["Alert"].get<bool>());
  EXPECT_FALSE(s["write"]["Problem"].get<bool>());
  EXPECT_FALSE(s["write"]["UserRole"].get<bool>());
  EXPECT_EQ(s["lists"][0]["id"], "Status");
  std::vector<std::string> nav;
  for (const Json& n : s["nav"]) nav.push_back(n["id"]);
  EXPECT_EQ(nav, (std::vector<std::string>{"n1", "n2", "n4"}));
  // Again an exact match: settings without a value appear as null and are not left out.
  EXPECT_EQ(s["settings"], Json({{"incidentPriorityMatrix", nullptr},
                                 {"problemPriorityMatrix", nullptr},
                                 {"incidentResolutionTimes", nullptr},
                                 {"companyName", "Muster GmbH"},
                                 {"portalUrl", nullptr},
                                 {"attachmentMaxKB", 2048}}));
  EXPECT_EQ(s["version"], "2.3.0");
  EXPECT_EQ(s["name"], "Pelkar");
  EXPECT_TRUE(s["server"].is_string());

  const Json end =
      Json::parse(call("GET", "/api/session", "", tokenOf(login("ende", "Richtig-Geheim-1"))).body);
  EXPECT_EQ(end["me"]["profiles"], Json({"enduser"}));
  EXPECT_FALSE(end["me"]["console"].get<bool>());
  // An account without a customer gets empty strings here, not null.
  EXPECT_EQ(end["me"]["org"], "");
  EXPECT_EQ(end["me"]["tenant"], "");
  EXPECT_FALSE(end["write"]["Incident"].get<bool>());
}

TEST_F(LoginTest, CustomerFilterTakesOnlyCustomersTheCallerSees) {
  account("u-1", "erika", "role.incident");  // sees org-x only
  account("u-admin", "chefin", "role.admin");
  const std::string analyst = tokenOf(login("erika", "Richtig-Geheim-1"));
  const std::string admin = tokenOf(login("chefin", "Richtig-Geheim-1"));
  auto tenant = [&](const std::string& id) {
    // at() throws if the property is absent, so this helper may only be used after a choice has
    // been stored for that account.
    return app_->store().Read([&](const Tx& tx) { return tx.Get(id)->P.at("consoleTenant"); });
  };

  // The key is matched in any case and the value is trimmed: "  org-x " is stored and returned as
  // "org-x".
  Answer ok = call("PUT", "/api/me/tenant", R"({"ORG":"  org-x "})", analyst);
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"org\":\"org-x\"}\n");
  // One customer outside the role, one object of another class and one unknown ID get the same
  // answer, which does not reveal which of them exist.
  for (const char* refused : {"org-y", "inc-1", "unbekannt"}) {
    Answer a = call("PUT", "/api/me/tenant", Json({{"org", refused}}).dump(), analyst);
    EXPECT_EQ(a.code, 400) << refused;
    EXPECT_EQ(a.body, "{\"error\":\"Kunde nicht gefunden\"}\n");
  }
  EXPECT_EQ(tenant("u-1"), "org-x") << "a refused choice leaves the stored one";
  EXPECT_EQ(call("PUT", "/api/me/tenant", "{", analyst).code, 400);

  // The administrator's role lists no customers, yet org-y is accepted: an empty list does not
  // restrict an administrator.
  EXPECT_EQ(call("PUT", "/api/me/tenant", R"({"org":"org-y"})", admin).code, 200);
  EXPECT_EQ(tenant("u-admin"), "org-y");
  // An empty string clears the filter. It is stored as a value, so the property remains and
  // tenant() can still read it.
  Answer cleared = call("PUT", "/api/me/tenant", R"({"org":""})", analyst);
  EXPECT_EQ(cleared.body, "{\"ok\":true,\"org\":\"\"}\n");
  EXPECT_EQ(tenant("u-1"), "");
}

TEST(ServerStartLog, RecordsTheStartWithTheBoundAddress) {
  ServerTestDir dir;
  ServerConfig c;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
  // known only after the start, from listenAddr.
  c.listen = "127.0.0.1:0";
  c.dataDir = dir.dataDir();
  c.keys = dir.data().keys();
  std::unique_ptr<App> app = startServer(std::stop_token(), c, serverModules());
  // Copied because the app is destroyed before the address is compared.
  const std::string addr = app->listenAddr;
  app->requestStop();
  app->waitStopped();
  app.reset();  // every task has run and ended

  // The log is encoded, so reading it back needs the key of the store, opened again from the same
  // directory.
  SecLog log(dir.dataDir(), OpenStore(dir.data())->key());
  std::vector<SecEvent> events;
  for (const std::string& f : log.files()) {
    for (const std::string& line : readLines(log.dir() + "/" + f).lines) {
      events.push_back(log.decode(line));
    }
  }
  // Exactly one entry: the stop itself writes no event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "server.start");
  EXPECT_EQ(events[0].User, "Pelkar");
  EXPECT_EQ(events[0].Detail, "Pelkar 2.3.0 auf " + addr);
  EXPECT_TRUE(events[0].OK);
}

}  // namespace
}  // namespace pelkar::testing
