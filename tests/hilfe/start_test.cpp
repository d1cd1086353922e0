// The library as the real server seeds it into a fresh data directory.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "model/history.h"
#include "model/lists.h"
#include "store/store.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Starts the server process on a fresh data directory, lets it seed the help articles and exit,
// then opens the same store in this process and checks what was written. The server must have
// ended before the store is opened here, so it lives in a block of its own. A request without a
// login is refused with 401 along the way.
TEST(HelpLibraryAtStart, AFreshDirectoryGetsEveryArticlePublished) {
  PelkarEnv env;
  {
    ServerProcess server(env);
    const HttpReply guides = server.get("/api/guides?node=ws.m365");
    EXPECT_EQ(guides.status, 401);
    EXPECT_NE(guides.body.find("Nicht angemeldet"), std::string::npos) << guides.body;
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(), 0) << server.log();
  }
  // The keys must be in place in this process before fromEnvironment() reads them.
  env.useKeysHere();
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  store->Read([](const Tx& tx) {
    // Keyed by helpKey, so the 87 counts distinct keys, and two articles sharing one would lower
    // it.
    std::map<std::string, const Obj*> byKey;
    for (const Obj* o : tx.Live("KnowledgeArticle")) {
      if (!o->S("helpKey").empty()) byKey[o->S("helpKey")] = o;
    }
    ASSERT_EQ(byKey.size(), 87u);
    // The console's library view selects these categories; an article outside them is lost.
    std::set<std::string> listed;
    for (const std::string& c : split(kHelpCategories, ",")) listed.insert(c);
    EXPECT_EQ(displayID(*byKey.at("excel-bedingte-formatierung")), "KA2");
    EXPECT_EQ(displayID(*byKey.at("word-serienbrief")), "KA88");
    for (const auto& [key, o] : byKey) {
      EXPECT_EQ(o->S("status"), "published") << key;
      EXPECT_TRUE(listed.count(o->S("category"))) << key << ": " << o->S("category");
      EXPECT_EQ(o->S("language"), "de") << key;
      EXPECT_EQ(o->S("analystContent").rfind("Aus der Hilfe-Bibliothek von Pelkar.", 0), 0u) << key;
      // The zero bytes keep the field borders in the hash: without them "ab" + "c" and "a" + "bc"
      // would give the same digest.
      std::string joined =
          o->S("title") + '\0' + o->S("description") + '\0' + o->S("endUserContent");
      EXPECT_EQ(o->S("helpHash"), sha256Hex(joined).substr(0, 16)) << key;
      EXPECT_EQ(o->S("helpBodyHash"), sha256Hex(o->S("endUserContent")).substr(0, 16)) << key;
      ASSERT_FALSE(o->History.empty()) << key;
      EXPECT_EQ(o->History[0].What, "Erstellt") << key;
      EXPECT_EQ(o->History[0].By, "Hilfe-Bibliothek") << key;
    }
  });
}

}  // namespace
}  // namespace pelkar::testing
