// The organisation portal's e-mail-code login and the wrapper of its routes.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <functional>

#include "base/error.h"
#include "base/json.h"
#include "portal/org_fixture.h"
#include "portal/org_portal.h"
#include "server/perm.h"
#include "server/routes.h"
#include "server/server_support.h"

namespace pelkar::testing {
namespace {

constexpr const char* kMail = "chefin@baeckerei.test";
constexpr const char* kTooManyRequests = "Zu viele Anfragen. Bitte in 15 Minuten erneut versuchen.";
constexpr const char* kTooManyTries = "Zu viele Versuche. Bitte später erneut versuchen.";

std::string errorOf(const Answer& a) {
  return parseJson(a.body).value("error", "");
}

// The secret of the user's pending code asked from `client`.
std::string pending(const std::string& user, const std::string& client = "127.0.0.1") {
  return "otp:" + user + "|" + client;
}

TEST(OtpCode, SixDigitsFromTheWholeRange) {
  bool leadingZero = false;
  for (int i = 0; i < 400; ++i) {
    const std::string c = otpCode();
    ASSERT_TRUE(RE2::FullMatch(c, "[0-9]{6}")) << c;
    leadingZero = leadingZero || c[0] == '0';
  }
  EXPECT_TRUE(leadingZero);  // one in ten codes begins with 0: 400 draws without one is a fault
}

TEST_F(OrgPortalTest, RequestAnswersAlikeAndIssuesOnlyForQualifyingUsers) {
  std::string noOrg, textFlag;
  store().Write([&](Tx& tx) {
    noOrg = add(tx, "User", {{"email", "ohne@kunde.test"}, {"portalAudit", true}})->ID;
    textFlag = add(tx, "User", {{"email", "text@baeckerei.test"}, {"portalAudit", "true"}},
                   {{"org", {bakery}}})
                   ->ID;
  });
  const Json same = {{"ok", true},
                     {"message", "Falls die Adresse freigeschaltet ist, wurde ein Code gesendet."}};
  for (const char* email :
       {"  CHEFIN@baeckerei.test ", "niemand@x.test", "ohne@kunde.test", "text@baeckerei.test"}) {
    const Answer a = request(email);
    EXPECT_EQ(a.code, 200) << email;
    EXPECT_EQ(parseJson(a.body), same) << email;
  }
  // 64 hex digits, "|", the Unix expiry of 10:00:00.4 plus ten minutes in whole seconds, "|0".
  const int64_t expiry = parseRFC3339("2026-03-10T10:10:00Z")->sec;
  EXPECT_TRUE(
      RE2::FullMatch(secret(pending(chefin)), "[0-9a-f]{64}\\|" + std::to_string(expiry) + "\\|0"))
      << secret(pending(chefin));
  EXPECT_EQ(secret(pending(noOrg)), "");
  EXPECT_EQ(secret(pending(textFlag)), "");

  EXPECT_EQ(send("POST", "/api/portal/otp/request", "[1]").code, 400);
  EXPECT_EQ(send("POST", "/api/portal/otp/request", R"({"email":7})").code, 400);
}

TEST_F(OrgPortalTest, VerifyOpensAnEmailCodeSession) {
  const std::string code = demoCode(kMail);
  ASSERT_EQ(code.size(), 6u);
  const Answer a = verify(" CHEFIN@baeckerei.test", "  " + code + " ");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(parseJson(a.body), (Json{{"ok", true}}));
  const std::string cookie = a.headers.get("Set-Cookie");
  EXPECT_TRUE(RE2::FullMatch(cookie, "sid=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax"))
      << cookie;
  EXPECT_EQ(secret(pending(chefin)), "");  // used once

  store().Read([&](const Tx& tx) {
    const Json& s = tx.D().Sessions.find(sha(sidOf(a)))->second;
    EXPECT_EQ(s["user_id"], chefin);
    EXPECT_EQ(s["otp"], true);
    EXPECT_EQ(s["expires"], "2026-03-10T18:00:00.4Z");
    EXPECT_EQ(s["created"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(s.contains("ip"));
    const Obj* u = tx.Get(chefin);
    ASSERT_FALSE(u->History.empty());
    EXPECT_EQ(u->History.back().What.view(), "Anmeldung am Kundenportal per E-Mail-Code");
    EXPECT_EQ(u->History.back().By.view(), "Clara Chefin");
  });

  const Answer home = send("GET", "/api/portal/home", "", sidOf(a));
  ASSERT_EQ(home.code, 200) << home.body;
  EXPECT_EQ(parseJson(home.body)["me"]["orgPortal"], true) << home.body;

  EXPECT_EQ(verify(kMail, code).code, 401);  // the same code again
}

TEST_F(OrgPortalTest, RefusedCodes) {
  // A blank inside the code.
  std::string code = demoCode(kMail);
  Answer a = verify(kMail, code.substr(0, 3) + " " + code.substr(3));
  EXPECT_EQ(a.code, 401);
  EXPECT_EQ(errorOf(a), "Code ungültig oder abgelaufen");

  // Five wrong codes use the code up: the right one after them fails, and the entry goes.
  code = demoCode(kMail);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(kMail, wrong).code, 401) << i;
  EXPECT_EQ(verify(kMail, code).code, 401);
  EXPECT_EQ(secret(pending(chefin)), "");

  // A new request after wrong tries starts again at 0, and the earlier code is void.
  const std::string old = demoCode(kMail);
  EXPECT_EQ(verify(kMail, old == "000000" ? "000001" : "000000").code, 401);
  code = demoCode(kMail);
  EXPECT_TRUE(secret(pending(chefin)).ends_with("|0"));
  if (old != code) {
    EXPECT_EQ(verify(kMail, old).code, 401);
  }
  EXPECT_EQ(verify(kMail, code).code, 200);
}

TEST_F(OrgPortalTest, CodeExpiresAfterItsWholeSecond) {
  // Issued at 10:00:00.4, so it runs out at 10:10:00 in whole seconds.
  std::string code = demoCode(kMail);
  now_ = *parseRFC3339("2026-03-10T10:10:00.9Z");
  EXPECT_EQ(verify(kMail, code).code, 200);

  now_ = *parseRFC3339("2026-03-10T10:00:00.4Z");
  code = demoCode(kMail);
  now_ = *parseRFC3339("2026-03-10T10:10:01Z");
  EXPECT_EQ(verify(kMail, code).code, 401);
  EXPECT_EQ(secret(pending(chefin)), "");
}

// The limits of one client: five requests per contact address (also of nobody) and twenty
// in all; thirty failed verifications per contact address, after which even the right code
// is refused before it is compared. Other clients, and the same client for another address,
// go on.
TEST_F(OrgPortalTest, LimitsPerClientAndContact) {
  for (const char* email : {kMail, "niemand@x.test"}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(request(email, "127.0.0.10").code, 200) << email << i;
    const Answer a = request(std::string(" ") + email, "127.0.0.10");
    EXPECT_EQ(a.code, 429) << email;
    EXPECT_EQ(errorOf(a), kTooManyRequests);
    EXPECT_EQ(request(email, "127.0.0.11").code, 200) << email;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(request("a" + std::to_string(i) + "@x.test", "127.0.0.30").code, 200) << i;
  }
  EXPECT_EQ(request("neu@x.test", "127.0.0.30").code, 429);
  EXPECT_EQ(request("neu@x.test", "127.0.0.31").code, 200);

  for (int i = 0; i < 30; ++i) EXPECT_EQ(verify(kMail, "1", "127.0.0.40").code, 401) << i;
  Answer a = verify(kMail, demoCode(kMail, "127.0.0.40"), "127.0.0.40");
  EXPECT_EQ(a.code, 429);
  EXPECT_EQ(errorOf(a), kTooManyTries);
  EXPECT_EQ(verify(kMail, demoCode(kMail, "127.0.0.41"), "127.0.0.41").code, 200);
  // A client is an IPv6 /64: another address in it shares the counts.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(verify(kMail, "1", "[fd00:1:2:3::1]").code, 401) << i;
  EXPECT_EQ(verify(kMail, "1", "[fd00:1:2:3:ffff::9]").code, 429);
  EXPECT_EQ(verify(kMail, "1", "[fd00:1:2:4::1]").code, 401);
}

// What a stranger who knows the contact's address does from his own client, before or after
// she asks for her code: she still gets and uses it from hers. Her client is new in each case,
// the stranger's too, and what earlier strangers did adds up on her address.
TEST_F(OrgPortalTest, StrangersCannotLockAContactOut) {
  const struct {
    const char* what;
    bool sheAsksFirst;
    std::function<void(const std::string& stranger, const std::string& code)> attack;
  } cases[] = {
      {"fünf Code-Anfragen, dann eine sechste", false,
       [this](const std::string& s, const std::string&) {
         for (int i = 0; i < 5; ++i) EXPECT_EQ(request(kMail, s).code, 200) << i;
         EXPECT_EQ(request(kMail, s).code, 429);
       }},
      {"fünf Code-Anfragen nach ihrer", true,
       [this](const std::string& s, const std::string&) {
         for (int i = 0; i < 5; ++i) EXPECT_EQ(request(kMail, s).code, 200) << i;
       }},
      {"ein Code und fünf falsche, dann sein richtiger", false,
       [this](const std::string& s, const std::string&) {
         const std::string own = demoCode(kMail, s);
         const std::string wrong = own == "000000" ? "000001" : "000000";
         for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(kMail, wrong, s).code, 401) << i;
         EXPECT_EQ(verify(kMail, own, s).code, 401);  // his code died of its tries
       }},
      {"fünf falsche Codes nach ihrer Anfrage", true,
       [this](const std::string& s, const std::string& code) {
         const std::string wrong = code == "000000" ? "000001" : "000000";
         for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(kMail, wrong, s).code, 401) << i;
       }},
      {"ihr Code von seinem Gerät", true,
       [this](const std::string& s, const std::string& code) {
         EXPECT_EQ(verify(kMail, code, s).code, 401);
       }},
      {"dreißig falsche Codes, dann gesperrt", false,
       [this](const std::string& s, const std::string&) {
         for (int i = 0; i < 30; ++i) EXPECT_EQ(verify(kMail, "x", s).code, 401) << i;
         EXPECT_EQ(verify(kMail, "x", s).code, 429);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string her = "127.0.3." + std::to_string(++n), his = "127.0.4." + std::to_string(n);
    std::string code;
    if (c.sheAsksFirst) code = demoCode(kMail, her);
    c.attack(his, code);
    if (!c.sheAsksFirst) code = demoCode(kMail, her);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(verify(kMail, code, her).code, 200);
  }
}

// Behind one shared address, one user's thirty wrong codes for his own address stop him
// alone: another user there asks for and uses her code.
TEST_F(OrgPortalTest, SharedAddressFailuresStopOnlyTheirOwnContact) {
  std::string other;
  store().Write([&](Tx& tx) {
    other = add(tx, "User",
                {{"displayName", "Otto"}, {"email", "otto@baeckerei.test"}, {"portalAudit", true}},
                {{"org", {bakery}}})
                ->ID;
  });
  const std::string shared = "127.0.5.1";
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(verify("otto@baeckerei.test", "x", shared).code, 401) << i;
  }
  EXPECT_EQ(verify("otto@baeckerei.test", demoCode("otto@baeckerei.test", shared), shared).code,
            429);
  EXPECT_EQ(verify(kMail, demoCode(kMail, shared), shared).code, 200);
}

TEST_F(OrgPortalTest, DemoExtrasOnlyForThisMachine) {
  app_->demo = true;
  store().Write([&](Tx& tx) {
    add(tx, "User", {{"displayName", "Udo"}, {"email", "udo@x.test"}}, {{"org", {bakery}}});
  });
  Json a = parseJson(request(kMail).body);
  EXPECT_TRUE(RE2::FullMatch(a.value("demoCode", ""), "[0-9]{6}"));
  a = parseJson(request(kMail, "10.1.2.3").body);
  EXPECT_FALSE(a.contains("demoCode"));
  EXPECT_FALSE(a.contains("demoHint"));

  a = parseJson(request("udo@x.test").body);
  EXPECT_EQ(a.value("demoHint", ""),
            "Udo ist nicht freigeschaltet – in der Konsole am Benutzer unter „Anmeldung & "
            "Rollen“ den Haken „Kundenportal: Organisationszugang“ setzen.");
  a = parseJson(request("wer@x.test").body);
  EXPECT_EQ(a.value("demoHint", ""),
            "Zu dieser E-Mail-Adresse gibt es keinen Benutzer. Zum Testen z. B. "
            "chefin@baeckerei.test verwenden.");
  store().Write([&](Tx& tx) { tx.Mut(chefin)->P["portalAudit"] = false; });
  a = parseJson(request("wer@x.test").body);
  EXPECT_EQ(a.value("demoHint", ""), "Zu dieser E-Mail-Adresse gibt es keinen Benutzer.");
}

TEST_F(OrgPortalTest, WrapperAdmitsOnlyLiveCustomersOfEmailCodeSessions) {
  const std::string path = "/api/portal/org/table/benutzer";
  const std::string deny = "Kein Organisationszugang – bitte mit E-Mail-Code anmelden";
  std::string admin;
  store().Write([&](Tx& tx) { admin = signIn(tx, "admin1", "admin", true); });
  Answer a = send("GET", path, "", admin);
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(errorOf(a), deny);
  EXPECT_EQ(send("GET", path).code, 401);

  std::string sid = login();
  EXPECT_EQ(send("GET", path, "", sid).code, 200);
  store().Write([&](Tx& tx) { tx.Mut(chefin)->P["portalAudit"] = "true"; });
  a = send("GET", path, "", sid);
  EXPECT_EQ(a.code, 401);
  EXPECT_EQ(errorOf(a), "Nicht angemeldet");

  store().Write([&](Tx& tx) { tx.Mut(chefin)->P["portalAudit"] = true; });
  sid = login();
  store().Write([&](Tx& tx) { tx.Mut(bakery)->Deleted = true; });
  a = send("GET", path, "", sid);
  EXPECT_EQ(a.code, 403);
  EXPECT_EQ(errorOf(a), deny);
  store().Write([&](Tx& tx) { tx.Remove(bakery); });  // after the purge
  EXPECT_EQ(send("GET", "/api/portal/org/overview", "", sid).code, 403);
}

TEST_F(OrgPortalTest, OrgPortalPathsOnlyThroughTheirOwnRegistration) {
  Routes r(*app_);
  PermHandler h = [](ResponseWriter&, Request&, const Perm&) {};
  EXPECT_THROW(r.session("GET /api/portal/org/x", h), Error);
  EXPECT_THROW(r.console("/api/portal/org/", h), Error);
  EXPECT_THROW(r.open("POST /api/portal/org/y", [](ResponseWriter&, Request&) {}), Error);
  EXPECT_THROW(r.orgPortal("GET /api/portal/home2", h), Error);
  EXPECT_NO_THROW(r.orgPortal("GET /api/portal/org/x", h, "Test"));
  EXPECT_NO_THROW(r.session("GET /api/portal/orgx", h));
}

}  // namespace
}  // namespace pelkar::testing
