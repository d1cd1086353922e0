// The seeding as the real server runs it at start-up, on an empty data directory and then
// on the one it seeded.
#include <gtest/gtest.h>

#include <csignal>

#include "seed/nav.h"
#include "seed/seed.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// What seeding owns, as the store writes it: the objects, settings, lists and tree.
std::string seededState(const PelkarEnv& env) {
  env.useKeysHere();
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  return store->Read([](const Tx& tx) {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const auto& [id, o] : tx.D().Objects) writeObj(w, o);
    for (const auto& [k, v] : tx.D().Settings) {
      w.string(k);
      w.value(v);
    }
    w.value(tx.D().Lists);
    w.value(tx.D().Nav);
    w.endArray();
    return out;
  });
}

void runServerOnce(const PelkarEnv& env) {
  ServerProcess server(env);
  EXPECT_EQ(server.get("/healthz").status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.log();
}

TEST(SeedAtStart, TheFirstStartSeedsAndTheSecondChangesNothing) {
  PelkarEnv env;
  runServerOnce(env);
  env.useKeysHere();
  {
    auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
    store->Read([](const Tx& tx) {
      // The help library seeds its articles beside the defaults.
      size_t help = 0;
      for (const auto& [id, o] : tx.D().Objects) help += !o.S("helpKey").empty();
      EXPECT_EQ(tx.D().Objects.size() - help, defaultObjects().size());
      EXPECT_EQ(tx.D().Lists.size(), 66u);
      EXPECT_EQ(tx.D().Nav.size(), defaultNav().size());
      EXPECT_EQ(tx.SettingInt("navVersion", 0), 26);
      EXPECT_EQ(tx.SettingStr("supportMailbox", ""), "support@tolvi.example");
      const Obj* admin = tx.Get("role.admin");
      ASSERT_NE(admin, nullptr);
      ASSERT_EQ(admin->History.size(), 1u);
      EXPECT_EQ(admin->History[0].What, "Standardkonfiguration");
    });
  }
  const std::string first = seededState(env);
  runServerOnce(env);
  EXPECT_EQ(seededState(env), first);
}

}  // namespace
}  // namespace pelkar::testing
