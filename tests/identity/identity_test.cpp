// Strong sign-in through the whole route table: enrolment, login with the second factor and
// its replay guard, backup codes, switching off and resetting, re-authentication, the own
// password, and the credential vault.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "../server/access_support.h"
#include "../server/server_support.h"
#include "auth/second_factor.h"
#include "auth/vault.h"
#include "base/fs.h"
#include "base/text.h"
#include "identity/module.h"
#include "platform/executable.h"
#include "store/data_dir.h"
#include "store/ids.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Drives login, second factor, password, vault and network rules through the App's complete
// handler, without a socket, then reads the store's secrets and the security log to see what a
// request left behind. SetUp gives four accounts the same password and one role each. Time is the
// counter now_, which the store's clock reads, so advance() ages codes, confirmations and hourly
// limits at once. Secrets are kept under a prefix plus the ID: totp:u-op is the factor in force,
// totp-pending:u-op one not yet confirmed. enrol() spends the code of the current step, so a login
// with an app code needs a later step.
Modules identityModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &identityModule()};
  return kModules;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting belongs to this App instance and goes with the cheapHash values that account()
    // stores; an App built later in a test needs it set again.
    accessGuards(*app_).kdf = cheapKdf;
    // The callback reads now_ at each call, so a change takes effect with the next request.
    app_->store().setClock([this] { return Time::fromUnix(now_.load()); });
    app_->store().Write([&](Tx& tx) {
      testing::addRole(tx, "role.admin", "admin", true, {});
      // The one role here that names a customer: erika holds it and works within org-x.
      testing::addRole(tx, "role.advop", "advop", false, {"org-x"});
      testing::addRole(tx, "role.readonly", "readonly", true, {});
      testing::addRole(tx, "role.enduser", "enduser", false, {});
      org(tx, "org-x", "Kunde X");
      org(tx, "org-y", "Kunde Y");
    });
    account("u-admin", "admin", "role.admin");
    account("u-op", "erika", "role.advop");
    account("u-ro", "leser", "role.readonly");
    account("u-end", "ende", "role.enduser");
  }

  static void org(Tx& tx, const char* id, const char* name) {
    Obj o;
    o.ID = id;
    o.Class = "Organisation";
    o.P["displayName"] = name;
    tx.Add(std::move(o));
  }
  void account(const std::string& id, const std::string& userName, const std::string& role) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = "User";
      o.P["displayName"] = "Name " + id;
      o.P["userName"] = userName;
      o.P["loginEnabled"] = true;
      o.Rel["roles"] = {role};
      tx.Add(std::move(o));
      // Written straight into the secrets instead of through a route. signIn() relies on all
      // accounts having this one password.
      tx.Secrets()["pw:" + id] = cheapHash(kPassword);
    });
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& sid = "") {
    Hdrs h{{"X-Requested-With", "Pelkar"}};
    // An empty sid sends no cookie, which makes the request anonymous.
    if (!sid.empty()) h.emplace_back("Cookie", "sid=" + sid);
    Request r = makeRequest(method, path, h, body);
    return record([&](ResponseWriter& w) { routes_(w, r); });
  }
  // A signed-in session's token; `code` for an enrolled account.
  std::string signIn(const std::string& user, const std::string& code = "") {
    Json body = {{"user", user}, {"password", kPassword}};
    if (!code.empty()) body["code"] = code;
    Answer a = call("POST", "/api/login", body.dump());
    EXPECT_EQ(a.code, 200) << a.body;
    const std::string c = a.headers.get("Set-Cookie");
    // Cuts the token out of the cookie: in "sid=abc; Path=/" the semicolon is at 7, so substr(4,
    // 3) gives "abc". Without such a cookie the result is empty, and call() then sends none.
    return hasPrefix(c, "sid=") ? c.substr(4, c.find(';') - 4) : "";
  }
  std::string secret(const std::string& key) {
    return app_->store().Read([&](const Tx& tx) {
      // A missing key reads as an empty string, so tests compare with "" to show that an entry is
      // gone.
      auto it = tx.D().Secrets.find(key);
      return it == tx.D().Secrets.end() ? std::string() : it->second;
    });
  }
  std::string code(const std::string& userID, int64_t stepOffset = 0) {
    // Uses the confirmed secret, so the user has to be enrolled. An offset of 1 is 30 seconds
    // ahead. now_ starts at 1,800,000,000, exactly 60,000,000 steps of 30 seconds, so advance(30)
    // lands on the first second of the next step.
    return totpAt(secret("totp:" + userID), totpStep(Time::fromUnix(now_)) + stepOffset);
  }
  // Enrols the user of `sid`; answers the backup codes.
  std::vector<std::string> enrol(const std::string& sid, const std::string& userID) {
    Answer start = call("POST", "/api/me/mfa/start", "", sid);
    EXPECT_EQ(start.code, 200);
    const std::string s = Json::parse(start.body)["secret"];
    // The field goes out as CODE here and as code elsewhere; the expected 200 holds only if the
    // route matches field names regardless of case.
    Answer ok = call("POST", "/api/me/mfa/confirm",
                     Json{{"CODE", totpAt(s, totpStep(Time::fromUnix(now_)))}}.dump(), sid);
    EXPECT_EQ(ok.code, 200) << ok.body;
    // Confirming puts the very secret handed out by the start into force; none is generated anew.
    EXPECT_EQ(secret("totp:" + userID), s);
    return Json::parse(ok.body)["backupCodes"].get<std::vector<std::string>>();
  }
  void advance(int64_t seconds) { now_ += seconds; }

  static constexpr const char* kPassword = "Richtig-Geheim-1";
  // Declared ahead of app_, because the store's clock refers to it and members are destroyed in
  // reverse order. The same order lets routes_ go before the App it came from, and the App before
  // its directory. Being atomic, it may also be read from another thread.
  std::atomic<int64_t> now_{1'800'000'000};
  std::unique_ptr<ServerTestDir> dir_ = std::make_unique<ServerTestDir>();
  std::unique_ptr<App> app_ = dir_->app(identityModules());
  Handler routes_ = app_->routes();
};

TEST_F(IdentityTest, EnrolmentGivesAUriAQrCodeAndTenBackupCodes) {
  // The ampersand and the umlaut exercise two encodings in the URI. The label keeps & and writes a
  // space as %20, while in the query & must become %26, or it would end the issuer value after
  // "Muster+".
  app_->store().Write([](Tx& tx) { tx.Settings()["companyName"] = "Muster & Söhne"; });
  const std::string sid = signIn("erika");
  Answer confirmEarly = call("POST", "/api/me/mfa/confirm", R"({"code":"123456"})", sid);
  EXPECT_EQ(confirmEarly.code, 400);
  EXPECT_EQ(confirmEarly.body, "{\"error\":\"Bitte die Einrichtung neu starten\"}\n");

  Answer start = call("POST", "/api/me/mfa/start", "", sid);
  ASSERT_EQ(start.code, 200);
  EXPECT_EQ(start.headers.get("Cache-Control"), "no-store");
  const Json s = Json::parse(start.body);
  const std::string sec = s["secret"];
  EXPECT_EQ(s["uri"], "otpauth://totp/Muster%20&%20S%C3%B6hne:erika?secret=" + sec +
                          "&issuer=Muster+%26+S%C3%B6hne&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(hasPrefix(s["qr"].get<std::string>(), "<svg")) << s["qr"];
  // Until a code proves that the app holds the secret, it stays pending and no factor is in force.
  EXPECT_EQ(secret("totp-pending:u-op"), sec);
  EXPECT_EQ(secret("totp:u-op"), "");

  // Two steps ahead is a minute in the future and is refused. The pending secret survives the
  // refusal, since the right code for the same secret succeeds next.
  Answer wrong = call("POST", "/api/me/mfa/confirm",
                      Json{{"code", totpAt(sec, totpStep(Time::fromUnix(now_)) + 2)}}.dump(), sid);
  EXPECT_EQ(wrong.code, 400);
  EXPECT_EQ(Json::parse(wrong.body)["error"],
            "Code stimmt nicht – Uhrzeit des Smartphones prüfen und den aktuellen Code eingeben");

  Answer ok = call("POST", "/api/me/mfa/confirm",
                   Json{{"code", totpAt(sec, totpStep(Time::fromUnix(now_)))}}.dump(), sid);
  ASSERT_EQ(ok.code, 200) << ok.body;
  const auto codes = Json::parse(ok.body)["backupCodes"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(codes[0].size(), 11u);
  EXPECT_EQ(secret("totp-pending:u-op"), "");
  EXPECT_EQ(split(secret("mfabackup:u-op"), ",").size(), 10u);
  EXPECT_EQ(secret("mfabackup:u-op").find(normalBackupCode(codes[0])), std::string::npos)
      << "only digests are kept";
  EXPECT_EQ(secEvents(*app_).back().Event, "mfa.enable");
  app_->store().Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("u-op")->History.back().What, "Zwei-Faktor-Anmeldung eingerichtet");
  });
  // Success removed the pending secret, so a second confirmation gets the same answer as one
  // without a start.
  Answer again = call("POST", "/api/me/mfa/confirm", R"({"code":"123456"})", sid);
  EXPECT_EQ(Json::parse(again.body)["error"], "Bitte die Einrichtung neu starten");

  Answer mine = call("GET", "/api/me/security", "", sid);
  // Compares the whole object, so an added field would fail here too.
  EXPECT_EQ(Json::parse(mine.body), Json({{"mfa", true},
                                          {"backupLeft", 10},
                                          {"mfaRequired", false},
                                          {"mustEnroll", false},
                                          {"idleMinutes", 120}}));
}

TEST_F(IdentityTest, LoginRefusesAReplayedCodeAndUsesBackupCodesOnce) {
  const auto backups = enrol(signIn("erika"), "u-op");
  // The confirmation used this step's code already.
  Json body = {{"user", "erika"}, {"password", kPassword}, {"code", code("u-op")}};
  EXPECT_EQ(call("POST", "/api/login", body.dump()).code, 401);
  // One step on, there is a code that the confirmation has not spent.
  advance(30);
  signIn("erika", code("u-op"));
  EXPECT_EQ(call("POST", "/api/login",
                 Json{{"user", "erika"}, {"password", kPassword}, {"code", code("u-op")}}.dump())
                .code,
            401)
      << "the same code a second time, while still current";
  // This is the step the enrolment used; the login above has moved the last accepted step past it.
  body["code"] = code("u-op", -1);
  EXPECT_EQ(call("POST", "/api/login", body.dump()).code, 401) << "an earlier step";

  // Spells a backup code loosely: lower case, the separator at index 5 removed, spaces added. A
  // code shaped like ABCDE-FGHIJ becomes " abcd efghij", and the login has to reduce both to the
  // same normal form.
  std::string typed = toLower(backups[3]);
  typed.erase(5, 1);
  const std::string sid = signIn("erika", " " + typed.substr(0, 4) + " " + typed.substr(4));
  EXPECT_EQ(Json::parse(call("GET", "/api/me/security", "", sid).body)["backupLeft"], 9);
  // The original spelling of the code just spent is refused as well, so use is tied to the normal
  // form and not to what was typed.
  body["code"] = backups[3];
  EXPECT_EQ(call("POST", "/api/login", body.dump()).code, 401) << "used up";
  body["code"] = backups[4];
  EXPECT_EQ(call("POST", "/api/login", body.dump()).code, 200);
}

TEST_F(IdentityTest, SwitchingOffNeedsPasswordAndCodeAndIsLimited) {
  const std::string sid = signIn("ende");
  const auto backups = enrol(sid, "u-end");
  app_->store().Write([](Tx& tx) { tx.Settings()["mfaRequired"] = "true"; });
  Answer wrong = call("POST", "/api/me/mfa/disable",
                      Json{{"password", "Falsch-Geheim-1"}, {"code", backups[0]}}.dump(), sid);
  EXPECT_EQ(wrong.code, 400);
  EXPECT_EQ(Json::parse(wrong.body)["error"], "Kennwort oder Code falsch");
  EXPECT_EQ(secEvents(*app_).back().Event, "mfa.disable");
  EXPECT_FALSE(secEvents(*app_).back().OK);
  EXPECT_EQ(Json::parse(call("GET", "/api/me/security", "", sid).body)["backupLeft"], 10)
      << "a refused attempt uses nothing up";
  // The backup code sent a moment ago with the wrong password works now: a code is spent only when
  // the password fits too.
  Answer ok = call("POST", "/api/me/mfa/disable",
                   Json{{"password", kPassword}, {"code", backups[0]}}.dump(), sid);
  ASSERT_EQ(ok.code, 200) << ok.body << " (an end user may, although it is required)";
  EXPECT_EQ(secret("totp:u-end"), "");
  EXPECT_EQ(secret("mfabackup:u-end"), "");

  // A console account may not while it is required.
  const std::string op = signIn("erika");
  // An empty body gets the policy answer rather than the one for a wrong password, so the rule is
  // checked before password and code.
  Answer refused = call("POST", "/api/me/mfa/disable", "", op);
  EXPECT_EQ(Json::parse(refused.body)["error"],
            "Die Zwei-Faktor-Anmeldung ist für Konsolenkonten vorgeschrieben");

  // Password and code guesses: eight attempts in ten minutes, then 429.
  for (int i = 0; i < 7; ++i) call("POST", "/api/me/mfa/disable", "{}", op);
  // The refusal by policy counted as the first attempt and the loop added seven, so this is the
  // ninth.
  Answer blocked = call("POST", "/api/me/mfa/disable", "{}", op);
  EXPECT_EQ(blocked.code, 429);
  EXPECT_EQ(Json::parse(blocked.body)["error"],
            "Zu viele Versuche. Bitte in 10 Minuten erneut versuchen.");
}

TEST_F(IdentityTest, AFactorInForceIsReplacedOnlyAfterAFreshConfirmation) {
  const std::string sid = signIn("erika");
  enrol(sid, "u-op");
  const std::string first = secret("totp:u-op");
  const std::string reauth =
      "{\"error\":\"Bitte bestätigen Sie Ihre Identität\",\"reauth\":true}\n";
  // Each use needs a code not yet spent; the 600 seconds advanced before it are 20 steps, so
  // code() yields a new one. An ASSERT in a lambda leaves the lambda, not the test.
  auto confirmAgain = [&] {
    const std::string renew = Json{{"password", kPassword}, {"code", code("u-op")}}.dump();
    ASSERT_EQ(call("POST", "/api/auth/reauth", renew, sid).code, 200);
  };

  // Hours after the login, the open session alone neither starts nor confirms a new one.
  advance(600);
  // At exactly 600 seconds the confirmation that came with the login has already run out.
  Answer start = call("POST", "/api/me/mfa/start", "", sid);
  EXPECT_EQ(start.code, 401);
  EXPECT_EQ(start.body, reauth);
  EXPECT_EQ(secret("totp-pending:u-op"), "");
  confirmAgain();
  start = call("POST", "/api/me/mfa/start", "", sid);
  ASSERT_EQ(start.code, 200);
  const std::string pending = Json::parse(start.body)["secret"];
  advance(600);
  // Made once and sent twice: the refused attempt must not mark the code as spent, and the step
  // confirmAgain() used with the old secret must not block the same step of the new one.
  const std::string fresh = Json{{"code", totpAt(pending, totpStep(Time::fromUnix(now_)))}}.dump();
  Answer late = call("POST", "/api/me/mfa/confirm", fresh, sid);
  EXPECT_EQ(late.code, 401);
  EXPECT_EQ(late.body, reauth);
  // A late confirmation changes nothing. The old factor stays in force and the pending secret
  // waits, so the user can go on after confirming, without scanning a new QR code.
  EXPECT_EQ(secret("totp:u-op"), first);
  EXPECT_EQ(secret("totp-pending:u-op"), pending);
  confirmAgain();
  ASSERT_EQ(call("POST", "/api/me/mfa/confirm", fresh, sid).code, 200);
  EXPECT_EQ(secret("totp:u-op"), pending);

  // Without a factor in force there is nothing to prove: a first set-up needs no confirmation.
  const std::string end = signIn("ende");
  advance(3600);
  // The hour that passed is within the 120 idle minutes that the security answer reports by
  // default, so the session is still alive.
  EXPECT_EQ(call("POST", "/api/me/mfa/start", "", end).code, 200);
}

TEST_F(IdentityTest, AdministratorResetEndsTheUsersSessions) {
  const std::string sid = signIn("erika");
  enrol(sid, "u-op");
  const std::string admin = signIn("admin");
  EXPECT_EQ(call("POST", "/api/users/u-op/mfa/reset", "", sid).code, 403);
  // Counted after the 403 above, so an entry written for that refusal cannot distort the
  // comparison.
  const size_t events = secEvents(*app_).size();
  // org-x exists but is an Organisation, so the route has to check the class as well as the ID.
  Answer missing = call("POST", "/api/users/org-x/mfa/reset", "", admin);
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"Objekt nicht gefunden\"}\n");
  EXPECT_EQ(secEvents(*app_).size(), events);

  // Begins another set-up so that the reset has a pending secret to clear as well as the confirmed
  // one.
  call("POST", "/api/me/mfa/start", "", sid);
  ASSERT_EQ(call("POST", "/api/users/u-op/mfa/reset", "", admin).code, 200);
  for (const char* k : {"totp:u-op", "totpstep:u-op", "mfabackup:u-op", "totp-pending:u-op"}) {
    EXPECT_EQ(secret(k), "") << k;
  }
  EXPECT_EQ(call("GET", "/api/session", "", sid).code, 401);
  EXPECT_EQ(call("GET", "/api/session", "", admin).code, 200);
  EXPECT_EQ(secEvents(*app_).back().Detail, "zurückgesetzt für Name u-op");
  signIn("erika");  // the password alone again
}

TEST_F(IdentityTest, ReauthenticationRenewsTheVaultsTenMinutes) {
  app_->store().Write([&](Tx& tx) {
    Obj c;
    c.ID = "cred-1";
    c.Class = "Credential";
    c.P["displayName"] = "Firewall";
    c.Rel["org"] = {"org-x"};
    tx.Add(std::move(c));
    Obj other = c;
    other.ID = "cred-y";
    other.Rel["org"] = {"org-y"};
    tx.Add(std::move(other));
  });
  const std::string op = signIn("erika");
  enrol(op, "u-op");
  // The login itself counts as a confirmation, so the answer is about the missing secret and not a
  // demand to confirm again.
  Answer none = call("GET", "/api/credentials/cred-1/secret", "", op);
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.body, "{\"error\":\"Kein Kennwort hinterlegt\"}\n");

  // Both ends of the length are refused: nothing at all, and 4097 characters.
  EXPECT_EQ(call("POST", "/api/credentials/cred-1/secret", R"({"secret":""})", op).code, 400);
  EXPECT_EQ(call("POST", "/api/credentials/cred-1/secret",
                 Json{{"secret", std::string(4097, 'x')}}.dump(), op)
                .code,
            400);
  EXPECT_EQ(call("POST", "/api/credentials/cred-y/secret", R"({"secret":"a"})", op).body,
            "{\"error\":\"nicht gefunden\"}\n");
  ASSERT_EQ(
      call("POST", "/api/credentials/cred-1/secret", R"({"secret":" Wand-Geheim "})", op).code,
      200);
  // The spaces at either end belong to the secret and survive storing and reading; trimming would
  // turn it into another password.
  EXPECT_EQ(vaultOpen(vaultKey(*app_), "cred-1", secret("cred:cred-1")), " Wand-Geheim ");
  EXPECT_EQ(secEvents(*app_).back().Event, "vault.change");
  EXPECT_EQ(secEvents(*app_).back().Detail, "Firewall (Kunde X)");

  Answer shown = call("GET", "/api/credentials/cred-1/secret", "", op);
  ASSERT_EQ(shown.code, 200) << shown.body;
  EXPECT_EQ(Json::parse(shown.body)["secret"], " Wand-Geheim ");
  EXPECT_EQ(secEvents(*app_).back().Event, "vault.reveal");

  // The ten minutes run from the login, and at exactly 600 seconds they are over. The code used
  // for enrolment is 20 steps old by then, so code() below gives an unspent one.
  advance(600);
  Answer stale = call("GET", "/api/credentials/cred-1/secret", "", op);
  EXPECT_EQ(stale.code, 401);
  EXPECT_EQ(stale.body, "{\"error\":\"Bitte bestätigen Sie Ihre Identität\",\"reauth\":true}\n");
  // With a factor in force the password alone does not renew the confirmation, and the answer
  // names the code as the part that failed.
  Answer noCode = call("POST", "/api/auth/reauth", Json{{"password", kPassword}}.dump(), op);
  EXPECT_EQ(noCode.code, 403);
  EXPECT_EQ(Json::parse(noCode.body)["error"], "Code aus der Authenticator-App falsch");
  Answer renewed = call("POST", "/api/auth/reauth",
                        Json{{"password", kPassword}, {"code", code("u-op")}}.dump(), op);
  ASSERT_EQ(renewed.code, 200) << renewed.body;
  EXPECT_EQ(call("GET", "/api/credentials/cred-1/secret", "", op).code, 200);

  // Eight attempts in ten minutes, successful ones included.
  for (int i = 0; i < 6; ++i) call("POST", "/api/auth/reauth", R"({"password":"x"})", op);
  // noCode and renewed were two attempts and the loop made six more, so this ninth one is blocked
  // whatever it contains.
  Answer blocked = call("POST", "/api/auth/reauth", Json{{"password", kPassword}}.dump(), op);
  EXPECT_EQ(blocked.code, 429);

  const std::string ro = signIn("leser");
  // The entry for a refusal carries the bare ID, while the change above was recorded with name and
  // customer.
  Answer denied = call("GET", "/api/credentials/cred-1/secret", "", ro);
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(denied.body, "{\"error\":\"Keine Berechtigung für diese Aktion\"}\n");
  EXPECT_EQ(secEvents(*app_).back().Event, "vault.denied");
  EXPECT_EQ(secEvents(*app_).back().Detail, "cred-1");
  EXPECT_EQ(call("GET", "/api/credentials", "", ro).code, 403);
  EXPECT_EQ(call("POST", "/api/credentials/cred-1/secret", R"({"secret":"a"})", ro).code, 403);

  // The list: the caller's customers only, never a secret.
  const Json list = Json::parse(call("GET", "/api/credentials", "", op).body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_TRUE(list["keyOK"].get<bool>());
  EXPECT_EQ(list["items"][0]["hasSecret"], true);
  EXPECT_EQ(list["items"][0]["orgName"], "Kunde X");
  // Searches the complete answer, so the secret would be found in a field this test does not know
  // as well.
  EXPECT_EQ(list.dump().find("Wand-Geheim"), std::string::npos);
}

// A new key would seal new secrets and open none of the stored ones, while the listing said
// the key was fine.
TEST_F(IdentityTest, AMissingVaultKeyBesideSealedSecretsStopsTheStart) {
  app_->store().Write([&](Tx& tx) {
    Obj c;
    c.ID = "cred-1";
    c.Class = "Credential";
    c.Rel["org"] = {"org-x"};
    tx.Add(std::move(c));
    // Seals through the vault functions instead of the route; the entry can be opened only with
    // the key file this App uses.
    tx.Secrets()[vaultEntryKey("cred-1")] = vaultSeal(vaultKey(*app_), "cred-1", "Wand-Geheim");
  });
  // The next App reads the directory, so the sealed entry has to be on disk before this one goes.
  app_->store().Save();
  // The handler came from this App, so it is dropped first.
  routes_ = nullptr;
  app_.reset();
  const std::string file = joinPath(dir_->dataDir(), DataDir::kVaultKey);
  const std::string key = readFile(file);
  std::remove(file.c_str());

  // Stays empty if the start goes through, which then fails the comparison below.
  std::string refusal;
  try {
    dir_->app(identityModules());
  } catch (const Error& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal,
            "Tresor-Schlüssel: Schlüsseldatei .vault-key fehlt, die Datenbank enthält aber ein "
            "damit verschlüsseltes Kennwort – mit einem neuen Schlüssel ließe es sich nicht mehr "
            "öffnen. Die Schlüsseldatei aus einer Sicherung zurücklegen oder mit dem "
            "Wiederherstellungsschlüssel neu erstellen: " +
                executableName() + " schluessel-wiederherstellen");
  EXPECT_FALSE(realFS().exists(file)) << "no new key was written";

  // The old key goes back unchanged; a newly made one could not open the entry sealed above.
  writeFileAtomic(file, key);
  app_ = dir_->app(identityModules());
  accessGuards(*app_).kdf = cheapKdf;
  routes_ = app_->routes();
  Answer shown = call("GET", "/api/credentials/cred-1/secret", "", signIn("admin"));
  ASSERT_EQ(shown.code, 200) << shown.body;
  EXPECT_EQ(Json::parse(shown.body)["secret"], "Wand-Geheim");
}

TEST_F(IdentityTest, RotationDueDateCountsCalendarMonths) {
  const std::string admin = signIn("admin");
  // due is the rotation date plus calendar months, days the distance from now_, cut towards zero.
  // One month after 31 January would be 31 February, which runs over to 3 March in a year whose
  // February has 28 days: 16 + 28 + 3 = 47. 1 July 2026 lies 198 days and 8 hours back, which
  // gives -198 and not -199. Zero months means no due date: null, and 0 days.
  struct Case {
    const char* rotated;
    int months;
    Json due;
    int days;
  };
  // now_ is 2027-01-15T08:00:00Z.
  const Case cases[] = {{"2027-01-31T10:00:00Z", 12, "2028-01-31T10:00:00Z", 381},
                        {"2027-01-31T10:00:00Z", 1, "2027-03-03T10:00:00Z", 47},
                        {"2026-01-01T00:00:00Z", 6, "2026-07-01T00:00:00Z", -198},
                        {"2027-01-31T10:00:00Z", 0, nullptr, 0}};
  for (const Case& c : cases) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = "cred-r";
      o.Class = "Credential";
      o.P["lastRotated"] = c.rotated;
      o.P["rotateMonths"] = c.months;
      tx.Add(std::move(o));
    });
    // Each pass adds cred-r under the same ID, and items[0] has to show the values just written,
    // not those of the pass before.
    const Json item = Json::parse(call("GET", "/api/credentials", "", admin).body)["items"][0];
    EXPECT_EQ(item["rotateDue"], c.due) << c.rotated << " + " << c.months;
    EXPECT_EQ(item["rotateDays"], c.days) << c.rotated << " + " << c.months;
  }
}

TEST_F(IdentityTest, OwnPasswordChangeKeepsOnlyTheCurrentSession) {
  const std::string one = signIn("erika");
  const std::string two = signIn("erika");
  Answer wrongOld = call("POST", "/api/me/password",
                         Json{{"old", "Falsch-Geheim-1"}, {"new", "Neues-Wiesen-7"}}.dump(), one);
  EXPECT_EQ(Json::parse(wrongOld.body)["error"], "Bisheriges Kennwort falsch");
  // Contains the user name erika with a capital E, so the rule has to ignore case.
  Answer named = call("POST", "/api/me/password",
                      Json{{"old", kPassword}, {"new", "Erika-Wiese-2027"}}.dump(), one);
  EXPECT_EQ(Json::parse(named.body)["error"],
            "Das Kennwort darf den Benutzernamen nicht enthalten");
  Answer ok = call("POST", "/api/me/password",
                   Json{{"old", kPassword}, {"new", "Neues-Wiesen-7"}}.dump(), one);
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_TRUE(checkPassword(secret("pw:u-op"), "Neues-Wiesen-7"));
  EXPECT_EQ(call("GET", "/api/session", "", one).code, 200);
  EXPECT_EQ(call("GET", "/api/session", "", two).code, 401);
  EXPECT_EQ(secEvents(*app_).back().Event, "password.change");
}

TEST_F(IdentityTest, OtherNetworksAreRefusedAndPutOnRecordHourly) {
  auto from = [&](const std::string& remote, const std::string& path = "/healthz?x=1") {
    // There is no session and no extra header, so the network check has to decide on the address.
    // The default path carries a query for the log check below.
    Request r = makeRequest("GET", path, {}, "", remote);
    return record([&](ResponseWriter& w) { routes_(w, r); });
  };
  auto denials = [&] {
    int n = 0;
    for (const SecEvent& e : secEvents(*app_)) n += e.Event == "net.denied";
    return n;
  };
  // A private address gets through while allowedNetworks is not set.
  EXPECT_EQ(from("10.1.2.3:4000").code, 200);
  for (int i = 0; i < 10; ++i) {
    Answer a = from("192.0.2.10:4000");
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, "Zugriff aus diesem Netz nicht erlaubt\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.headers.has("X-Frame-Options")) << "none of the other security headers";
  }
  // Ten refusals leave one entry: repeats within the hour are answered but not recorded again.
  EXPECT_EQ(denials(), 1);
  const SecEvent e = secEvents(*app_).back();
  // The query ?x=1 is left out of the entry, and so is the port of the address.
  EXPECT_EQ(e.Detail, "GET /healthz");
  EXPECT_EQ(e.IP, "192.0.2.10");
  EXPECT_FALSE(e.OK);
  advance(3600);
  from("192.0.2.10:4000");
  EXPECT_EQ(denials(), 1) << "exactly an hour still counts as recent";
  // Now 3601 seconds after the recorded refusal. The unrecorded one a second earlier did not
  // restart the hour, otherwise the count would stay at 1.
  advance(1);
  from("192.0.2.10:4000");
  EXPECT_EQ(denials(), 2);

  // The list mixes a keyword with a CIDR range, separated by a comma and a space; the IPv6 address
  // below matches neither.
  app_->store().Write([](Tx& tx) { tx.Settings()["allowedNetworks"] = "privat, 192.0.2.0/24"; });
  EXPECT_EQ(from("192.0.2.10:4000").code, 200) << "the next request sees the change";
  EXPECT_EQ(from("[2001:db8::1]:4000").code, 403);
}

TEST_F(IdentityTest, PurgesRemoveTheirSecrets) {
  enrol(signIn("erika"), "u-op");
  app_->store().Write([](Tx& tx) {
    // A plain "x", and no credential object c1: removal goes by the key and needs neither the
    // object nor a value that can be opened.
    tx.Secrets()["cred:c1"] = "x";
    removeUserSecrets(tx, "u-op");
    vaultRemove(tx, "c1");
  });
  for (const char* k : {"pw:u-op", "totp:u-op", "totpstep:u-op", "mfabackup:u-op", "cred:c1"}) {
    EXPECT_EQ(secret(k), "") << k;
  }
}

}  // namespace
}  // namespace pelkar::testing
