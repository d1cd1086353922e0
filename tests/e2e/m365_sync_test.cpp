// The server's Microsoft 365 loop against its built-in simulator: a customer with a tenant id
// is synced by the first pass, and the store it saves holds the tenant's users.
#include <gtest/gtest.h>

#include <csignal>

#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

TEST(M365SyncE2E, FirstPassSyncsTheBakeryFromTheSimulator) {
  PelkarEnv env;
  env.useKeysHere();
  std::string org;
  {
    auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([&](Tx& tx) {
      tx.Settings()["m365Mode"] = "sim";
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = "Bäckerei Test";
      o.P["tenantId"] = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
      org = tx.Add(std::move(o))->ID;
    });
    store->Save();
  }
  ServerProcess server(env);
  ASSERT_TRUE(
      server.waitForLog("Microsoft 365: Bäckerei Test abgeglichen in ", std::chrono::seconds(120)))
      << server.log();
  const std::string log = server.log();
  const size_t at = log.find("abgeglichen in ") + std::string("abgeglichen in ").size();
  const std::string took = log.substr(at, log.find(' ', at) - at);
  EXPECT_TRUE(took.ends_with("s")) << took;
  EXPECT_EQ(took.find_first_not_of("0123456789.hmsµ"), std::string::npos) << took;
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);

  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  store->Read([&](const Tx& tx) {
    const Obj* o = tx.Get(org);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->B("m365Connected"));
    EXPECT_EQ(o->S("m365ConnError"), "");
    EXPECT_FALSE(o->T("m365LastSync").isZero());
    EXPECT_EQ(o->S("tenantDomain"), "brandt.example");
    const std::string status = o->S("m365Status");
    EXPECT_TRUE(status.starts_with("OK – 5 Benutzer, ")) << status;
    EXPECT_NE(status.find(", 6 Postfächer"), std::string::npos) << status;
    size_t users = 0;
    for (const Obj* u : tx.Live("User")) {
      if (u->R1("org") != org) continue;
      ++users;
      EXPECT_FALSE(u->S("entraId").empty());
      EXPECT_FALSE(u->B("loginEnabled"));
      ASSERT_FALSE(u->History.empty());
      EXPECT_EQ(u->History[0].What, "Aus Microsoft 365 übernommen");
      EXPECT_EQ(u->History[0].By, "Microsoft 365-Abgleich");
    }
    EXPECT_EQ(users, 5u);
  });
}

}  // namespace
}  // namespace pelkar::testing
