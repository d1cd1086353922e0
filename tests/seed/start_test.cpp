// The seeding as the real server runs it at start-up, on an empty data directory and then
// on the one it seeded.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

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
      EXPECT_EQ(tx.SettingInt("navVersion", 0), kNavVersion);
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

// A store that an earlier version seeded (tree version 26, without the nodes added since)
// gains those nodes at its next start, once, and keeps what an administrator changed.
TEST(SeedAtStart, AnEarlierTreeGainsTheNewNodesOnce) {
  PelkarEnv env;
  runServerOnce(env);
  env.useKeysHere();
  const std::set<std::string> added = {"m365.mon", "m365.mon.alerts", "kb.help"};
  {
    auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
    store->Write([&](Tx& tx) {
      Json older = Json::array();
      for (const Json& n : tx.D().Nav) {
        const std::string id = n.value("id", "");
        if (id.rfind("m365.mon", 0) == 0 || id == "kb.help") continue;
        older.push_back(n);
        if (id == "wi.inc.open") older.back()["columns"] = Json::array({"title"});
      }
      tx.Nav() = std::move(older);
      tx.Settings()["navVersion"] = 26.0;
    });
    store->Save();
  }
  runServerOnce(env);
  runServerOnce(env);
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  store->Read([&](const Tx& tx) {
    EXPECT_EQ(tx.SettingInt("navVersion", 0), kNavVersion);
    EXPECT_EQ(tx.D().Nav.size(), defaultNav().size());
    std::map<std::string, int> seen;
    for (const Json& n : tx.D().Nav) {
      const std::string id = n.value("id", "");
      ++seen[id];
      if (id == "wi.inc.open") {
        EXPECT_EQ(n["columns"], Json::array({"title"}));
      }
    }
    for (const std::string& id : added) EXPECT_EQ(seen[id], 1) << id;
  });
}

}  // namespace
}  // namespace pelkar::testing
