// A console's first steps against the running `pelkar server`: meta, the one-time setup,
// the session bootstrap, a real password login and logout, and a setup tried again after
// the administrator was disabled and the server restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

using Hdrs = std::vector<std::pair<std::string, std::string>>;

const Hdrs kFront{{"X-Requested-With", "Pelkar"}};

// The token of a "Set-Cookie: sid=…" answer.
TEST(LoginE2E, FromAnEmptyDirectoryToASignedInConsole) {
  PelkarEnv env;
  auto server = std::make_unique<ServerProcess>(env);
  auto post = [&](const std::string& path, const std::string& body, Hdrs h = kFront) {
    return server->request("POST", path, h, body);
  };

  HttpReply meta = server->get("/api/meta");
  ASSERT_EQ(meta.status, 200);
  EXPECT_TRUE(parseJson(meta.body)["setup"].get<bool>());

  HttpReply shortPw =
      post("/api/setup", R"({"name":"Erika","userName":"erika","password":"neun-zch9"})");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.body, "{\"error\":\"Das Kennwort muss mindestens 10 Zeichen lang sein\"}\n");

  const std::string setupBody =
      R"({"name":"Erika Muster","userName":"erika","email":"erika@beispiel.de",)"
      R"("password":"Lange-Wiese-2026","company":"Muster GmbH"})";
  HttpReply setup = post("/api/setup", setupBody);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string sid = sidOf(setup);
  ASSERT_EQ(sid.size(), 43u);
  EXPECT_EQ(setup.header("Set-Cookie"),
            "sid=" + sid + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(parseJson(server->get("/api/meta").body)["setup"].get<bool>());

  HttpReply again = post("/api/setup", setupBody);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"Bereits eingerichtet\"}\n");

  HttpReply session = server->get("/api/session", {{"Cookie", "sid=" + sid}});
  ASSERT_EQ(session.status, 200);
  const Json s = parseJson(session.body);
  EXPECT_EQ(s["me"]["name"], "Erika Muster");
  EXPECT_EQ(s["me"]["profiles"], Json::array({"admin"}));
  EXPECT_TRUE(s["me"]["admin"].get<bool>());
  EXPECT_EQ(s["classes"].size(), 50u);
  EXPECT_EQ(s["write"].size(), 50u);
  EXPECT_TRUE(s["write"]["UserRole"].get<bool>());
  EXPECT_EQ(s["settings"]["companyName"], "Muster GmbH");
  EXPECT_FALSE(s["nav"].empty()) << "the default tree";
  HttpReply anonymous = server->get("/api/session");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Nicht angemeldet\"}\n");

  HttpReply wrong = post("/api/login", R"({"user":"erika","password":"Falsche-Wiese-1"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"Benutzername oder Kennwort ist falsch\"}\n");
  HttpReply ok = post("/api/login", R"({"user":"ERIKA","password":"Lange-Wiese-2026"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(parseJson(ok.body), Json({{"ok", true}, {"mfaSetup", false}}));
  const std::string second = sidOf(ok);
  EXPECT_EQ(ok.header("Set-Cookie"), "sid=" + second + "; Path=/; HttpOnly; SameSite=Lax");

  Hdrs withCookie = kFront;
  withCookie.emplace_back("Cookie", "sid=" + second);
  HttpReply out = post("/api/logout", "", withCookie);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(server->get("/api/session", {{"Cookie", "sid=" + second}}).status, 401);
  EXPECT_EQ(server->get("/api/session", {{"Cookie", "sid=" + sid}}).status, 200);

  // The administrator disabled while the server is down: the open setup stays closed.
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0);
  server.reset();
  env.useKeysHere();
  {
    std::unique_ptr<Store> store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([](Tx& tx) {
      for (const Obj* u : tx.Live("User")) tx.Mut(u)->P["loginEnabled"] = false;
    });
    store->Save();
  }
  server = std::make_unique<ServerProcess>(env);
  EXPECT_FALSE(parseJson(server->get("/api/meta").body)["setup"].get<bool>());
  HttpReply locked = post("/api/setup", setupBody);
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.body, "{\"error\":\"Bereits eingerichtet\"}\n");
  EXPECT_EQ(server->get("/api/session", {{"Cookie", "sid=" + sid}}).status, 401);
}

}  // namespace
}  // namespace pelkar::testing
