// The guide catalogue and what GET /api/guides answers for a node and a caller.
#include <gtest/gtest.h>

#include <set>

#include "hilfe/guides.h"
#include "seed/nav.h"
#include "seed/seed_support.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Checks the built-in catalogue against the default navigation tree, then the answers computed
// from a store that holds this tree. A question names a node, a caller and optionally a customer:
// the node decides the guides by walking up its parents, while caller and customer decide the
// rows. Each row reports one customer's state, cut down to the keys of the guides found. The tests
// rely on the fixture having stored the tree, because the walk follows the parents recorded there.
TEST(GuideCatalog, RecordsAndKeys) {
  std::set<std::string> records, withLicense, nodes;
  size_t entries = 0;
  for (const NavNode& n : defaultNav()) nodes.insert(n.ID);
  for (const auto& [node, guides] : guideCatalog()) {
    EXPECT_TRUE(nodes.count(node)) << node << " is no node of the default tree";
    // Counts a guide once for each node that lists it, whereas records holds each title once;
    // hence 75 entries but only 36 titles.
    entries += guides.size();
    for (const Guide& g : guides) {
      records.insert(g.Title);
      if (!g.License.empty()) withLicense.insert(g.Title);
      EXPECT_FALSE(g.What.empty() || g.Path.empty() || g.Perm.empty()) << g.Title;
      EXPECT_NE(g.Path.find(" › "), std::string::npos) << g.Title;
    }
  }
  EXPECT_EQ(guideCatalog().size(), 40u);
  EXPECT_EQ(entries, 75u);
  EXPECT_EQ(records.size(), 36u);
  EXPECT_EQ(withLicense.size(), 15u);

  Json j = guideCatalog().at("sec.retention")[0];
  // An empty licence is left out of the JSON altogether, not sent as an empty string.
  EXPECT_FALSE(j.contains("license"));
  EXPECT_NE(j["what"].get<std::string>().find("3650"), std::string::npos);
  j = guideCatalog().at("ws.m365")[0];
  EXPECT_EQ(j["license"], "Letzte Anmeldung: Entra ID P1 (z. B. Business Premium)");
}

// By default a caller who sees all customers. Passing a set of IDs together with false limits the
// caller to those. The user ID matches the owner of the view v.mine in the fixture.
Perm consoleUser(std::set<std::string, std::less<>> orgs = {}, bool all = true) {
  Perm p;
  p.UserID = "u1";
  p.Profiles = {"analyst"};
  p.AllOrgs = all;
  p.Orgs = std::move(orgs);
  return p;
}

class Guides : public ::testing::Test {
 protected:
  Guides() {
    db.store().Write([](Tx& tx) {
      Json nav = Json::array();
      for (const NavNode& n : defaultNav()) nav.push_back(n.toJson());
      // A user's own view that the catalogue doesn't know; it can only get guides through its
      // parent, sec.media.
      NavNode own;
      own.ID = "v.mine";
      own.Parent = "sec.media";
      own.Name = "Meine Sperren";
      own.Kind = "view";
      own.Owner = "u1";
      nav.push_back(own.toJson());
      tx.Nav() = std::move(nav);
    });
  }
  // Adds a customer and returns the ID the store gave it. An empty tenant leaves tenantId out,
  // which makes the customer unconnected; a null posture leaves out both the posture and the time
  // of the last sync. An empty object is not null, so it still sets both.
  std::string org(const std::string& name, const std::string& tenant, Json posture = nullptr) {
    return db.store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = name;
      if (!tenant.empty()) o.P["tenantId"] = tenant;
      if (!posture.is_null()) {
        o.P["posture"] = posture;
        o.P["m365LastSync"] = "2026-10-16T09:41:00Z";
      }
      return tx.Add(o)->ID;
    });
  }
  Json ask(const std::string& node, const Perm& p = consoleUser(), const std::string& o = "") {
    return db.store().Read([&](const Tx& tx) { return collectGuides(tx, p, node, o); });
  }
  static std::vector<std::string> keys(const Json& ans) {
    std::vector<std::string> out;
    for (const Json& g : ans["guides"]) out.push_back(g["key"]);
    return out;
  }
  SeedStore db;
};

// The first catalogued node on the way up decides, and guides from higher levels aren't added. For
// example, v.mine has no entry, so the walk moves to sec.media and returns removablePolicy. Where
// nothing is found, or the node is unknown or empty, the answer is two empty lists.
TEST_F(Guides, ANodeTakesTheGuidesOfItsNearestCataloguedAncestor) {
  using V = std::vector<std::string>;
  const V compliance = {"caMfa", "defenderActive", "defenderXdr"};
  struct Case {
    const char* node;
    V keys;
  };
  const Case cases[] = {
      {"m365.lic.recon", {"users", "intuneDevices", "mailboxes"}},
      {"m365.dev.personal", {"entraDevices", "signInLogs", "mfaRegistered", "appProtection"}},
      {"sec.vault", compliance},
      {"sec.expiry", compliance},
      {"comp.overview",
       {"compliancePolicy", "deviceCompliance", "caMfa", "removablePolicy", "retention",
        "backupConnector"}},
      {"v.mine", {"removablePolicy"}},
      {"wi.inc.open", {}},
      {"gibt.es.nicht", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(ask(c.node)), c.keys) << c.node;
  EXPECT_EQ(ask("v.mine")["guides"][0]["title"], "Wechseldatenträger sperren (Gerätesteuerung)");
  EXPECT_EQ(ask("wi.inc.open").dump(), R"({"guides":[],"rows":[]})");
}

TEST_F(Guides, AParentCycleEndsTheWalk) {
  // Two folders that name each other as parent, x.a to x.b and back, and neither catalogued. A
  // walk without a limit or a memory of visited nodes would never return.
  db.store().Write([](Tx& tx) {
    tx.Nav().push_back({{"id", "x.a"}, {"parent", "x.b"}, {"name", "A"}, {"kind", "folder"}});
    tx.Nav().push_back({{"id", "x.b"}, {"parent", "x.a"}, {"name", "B"}, {"kind", "folder"}});
  });
  EXPECT_EQ(ask("x.a").dump(), R"({"guides":[],"rows":[]})");
}

TEST_F(Guides, RowsOfTheConnectedCustomersTheCallerSees) {
  // The lower-case name tests the sorting: by bytes, Neu would come before beta, but the expected
  // order Alpha, beta, Neu ignores case. The caMfa entry isn't among the guides of ws.m365 and
  // must vanish from the row.
  const std::string beta =
      org("beta", "t-b", {{"users", {{"ok", true}, {"detail", "12"}}}, {"caMfa", {{"ok", false}}}});
  const std::string alpha = org("Alpha", "t-a", Json::object());
  // Has a posture but no tenant, so it gets no row: four customers are added and three are
  // expected.
  org("Ohne Mandant", "", {{"users", {{"ok", true}}}});
  const std::string never = org("Neu", "t-n");

  Json ans = ask("ws.m365");
  ASSERT_EQ(ans["rows"].size(), 3u);
  EXPECT_EQ(ans["rows"][0]["name"], "Alpha");
  EXPECT_EQ(ans["rows"][1]["name"], "beta");
  EXPECT_EQ(ans["rows"][2]["name"], "Neu");
  // Only the keys of this node's guides, and only those present.
  EXPECT_EQ(ans["rows"][1]["items"].dump(), R"({"users":{"detail":"12","ok":true}})");
  EXPECT_EQ(ans["rows"][1]["lastSync"], "2026-10-16T09:41:00Z");
  // A connected customer that was never synced still gets a row, with empty items and an empty
  // time.
  EXPECT_EQ(ans["rows"][2]["items"].dump(), "{}");
  EXPECT_EQ(ans["rows"][2]["lastSync"], "");
  EXPECT_EQ(ans["rows"][2]["id"], never);

  EXPECT_EQ(ask("ws.m365", consoleUser(), alpha)["rows"].size(), 1u);
  // A caller of customer Alpha only: Alpha's row, and none when asking for beta.
  const Perm scoped = consoleUser({alpha}, false);
  ans = ask("ws.m365", scoped);
  ASSERT_EQ(ans["rows"].size(), 1u);
  EXPECT_EQ(ans["rows"][0]["id"], alpha);
  ans = ask("ws.m365", scoped, beta);
  // The guides depend on the node alone, so they stay even when the caller may not see the
  // customer asked for.
  EXPECT_EQ(ans["guides"].size(), 3u);
  EXPECT_EQ(ans["rows"].dump(), "[]");
}

}  // namespace
}  // namespace pelkar::testing
