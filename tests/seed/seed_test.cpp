// The seeding transaction over a real store: what an empty store gets, what a seeded one
// keeps, and how each step treats what an administrator changed.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/json.h"
#include "model/lists.h"
#include "seed/nav.h"
#include "seed/seed.h"
#include "seed_support.h"

namespace pelkar::testing {
namespace {

// Seeds stores in temp directories and compares what a later Read shows. The helper here is the
// full run over the three-node tree and the real default objects, while the tests for navigation,
// lists and settings call the single step alone, after a separate Write has put the store in its
// starting state. Where nothing may change, the written text is compared before and after, in two
// tests with the clock moved on so that a fresh stamp would show. Reopening saves and loads the
// data, so those checks cover the data file as well.
void seedWith(Store& s, const std::vector<NavNode>& nav = fakeTree()) {
  s.Write([&](Tx& tx) { seedDefaultsTx(tx, nav, defaultObjects()); });
}

// A record without an id yields an empty string and so still takes its place in the comparison.
// The records must be objects, as value throws on any other JSON kind.
std::vector<std::string> ids(const Json& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r.value("id", ""));
  return out;
}

std::vector<std::string> ids(const std::vector<NavNode>& nodes) {
  std::vector<std::string> out;
  for (const NavNode& n : nodes) out.push_back(n.ID);
  return out;
}

// Sixteen settings come from seedSettings; navVersion, the seventeenth, is written by the
// navigation step. The numbers carry ".0" because they are stored as floating point, but equality
// treats 27 and 27.0 as the same, so allFloats has to check the kind separately.
Json expectedSettings() {
  return parseJson(R"({
    "incidentPriorityMatrix": [[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],
    "problemPriorityMatrix": [[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],
    "incidentResolutionTimes": {"1":240.0,"2":480.0,"3":960.0,"4":480.0,"5":1440.0,
                                "6":2880.0,"7":1440.0,"8":2880.0,"9":4320.0},
    "agentApproval": "review", "heartbeatInterval": 60.0, "heartbeatMissed": 3.0,
    "attachmentMaxKB": 10240.0, "defaultHourlyRate": 130.0, "smtpPort": 587.0,
    "alertCloseDays": 0.0, "incidentCloseDays": 7.0, "m365Mode": "off",
    "m365SyncMinutes": 60.0, "supportMailbox": "support@tolvi.example",
    "mailPollMinutes": 2.0, "mailHomeTenant": "b0a0f0e0-1111-4222-8333-444455556666",
    "navVersion": 27.0})");
}

// Every number, at any depth, is floating point.
bool allFloats(const Json& v) {
  // Texts, booleans and null pass, as do empty arrays and objects; only a number of integer kind
  // makes the result false. Iterating an object visits its values, so one loop serves arrays and
  // objects.
  if (v.is_number()) return v.is_number_float();
  if (!v.is_structured()) return true;
  for (const Json& e : v) {
    if (!allFloats(e)) return false;
  }
  return true;
}

TEST(SeedDefaults, AnEmptyStoreGetsTheWholeConfiguration) {
  SeedStore s;
  seedWith(s.store());
  const std::vector<DefaultObject> objects = defaultObjects();
  // The same checks run twice: first on the data just seeded, then on what was saved and loaded
  // again by the reopen at the end of the first pass.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "in memory" : "after reopening");
    s.store().Read([&](const Tx& tx) {
      const Data& d = tx.D();
      std::vector<std::string> listIds;
      for (const List& l : defaultLists()) listIds.push_back(l.id);
      // The fixed count catches a list dropped from defaultLists itself, which the comparison
      // below could not notice because both sides would lack it.
      EXPECT_EQ(listIds.size(), 66u);
      EXPECT_EQ(ids(d.Lists), listIds);
      EXPECT_EQ(ids(d.Nav), ids(fakeTree()));

      // Gathered into one object so that a single comparison finds missing, wrong and surplus
      // keys.
      Json settings = Json::object();
      for (const auto& [k, v] : d.Settings) settings[k] = v;
      EXPECT_EQ(settings, expectedSettings());
      EXPECT_TRUE(allFloats(settings)) << settings.dump();

      ASSERT_EQ(d.Objects.size(), objects.size());
      Time last;
      for (const DefaultObject& want : objects) {
        SCOPED_TRACE(want.id);
        const Obj* o = tx.Get(want.id);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->Class, want.cls);
        EXPECT_EQ(Json(o->P), want.props);
        EXPECT_TRUE(allFloats(Json(o->P)));
        EXPECT_EQ(o->Num, 0);
        EXPECT_EQ(o->CreatedBy, "");
        // ASSERT, because the lines below read the first history entry.
        ASSERT_EQ(o->History.size(), 1u);
        EXPECT_EQ(o->History[0].By, "Pelkar");
        EXPECT_EQ(o->History[0].What, "Standardkonfiguration");
        EXPECT_TRUE(o->History[0].Changes.empty());
        // Strictly greater, so no two defaults share a creation time, and the first must be later
        // than a default-constructed Time.
        EXPECT_GT(o->Created, last) << "creation times follow the seeding order";
        EXPECT_EQ(o->Modified, o->Created);
        EXPECT_EQ(o->History[0].At, o->Created);
        last = o->Created;
      }
      // Lists of one class show the defaults in their given order, not by id.
      std::vector<std::string> roles;
      for (const Obj* o : tx.Live("UserRole")) roles.push_back(o->ID);
      // Sorted by id, role.activity would come first; here it stands sixth, as in the seed data.
      EXPECT_EQ(roles, (std::vector<std::string>{"role.admin", "role.advop", "role.author",
                                                 "role.incident", "role.change", "role.activity",
                                                 "role.problem", "role.readonly", "role.enduser"}));
    });
    s.reopen();
  }
}

TEST(SeedDefaults, TheProgramsOwnDataThroughTheApp) {
  // Declared before app and so destroyed after it, which keeps the directory object alive for as
  // long as the app exists.
  ServerTestDir dir;
  std::unique_ptr<App> app = dir.app();
  seedDefaults(*app);
  app->store().Read([&](const Tx& tx) {
    EXPECT_EQ(tx.D().Lists.size(), 66u);
    EXPECT_EQ(ids(tx.D().Nav), ids(defaultNav()));
    // 17 is the sixteen settings plus navVersion. These totals are fixed numbers, so adding or
    // removing a default means changing them here.
    EXPECT_EQ(tx.D().Settings.size(), 17u);
    EXPECT_EQ(tx.D().Nav.size(), 196u);
    EXPECT_EQ(tx.D().Objects.size(), 64u);
    for (const char* id : {"role.admin", "user.monitoring", "mon.heartbeat", "con.om"}) {
      EXPECT_NE(tx.Get(id), nullptr) << id;
    }
  });
}

TEST(SeedDefaults, ASecondStartChangesNothing) {
  SeedStore s;
  seedWith(s.store());
  s.reopen();
  const std::string before = s.store().Read([](const Tx& tx) { return encoded(tx); });
  // A later clock: anything the second run stamped would show.
  const Time later = Time::now().add(std::chrono::hours(24));
  // Captured by value, so every call returns the same instant. A reference would dangle at the end
  // of the test, since later is destroyed before s, which still holds the clock.
  s.store().setClock([later] { return later; });
  seedWith(s.store());
  EXPECT_EQ(s.store().Read([](const Tx& tx) { return encoded(tx); }), before);
}

// The navigation tree by the stored version; stored trees are written as JSON, so that each
// case shows the records the step meets.
TEST(SeedDefaults, NavigationIsMergedOrReplacedByItsVersion) {
  // ws.alt is a system node that the default tree lacks, so a replacement must drop it. The other
  // two are user nodes: v.eins has no system flag and v.zwei has it set to false, and both must
  // count as the user's own.
  const char* userFolders =
      R"([{"id":"v.eins","parent":"ws.a","name":"Meine","kind":"folder"},)"
      R"({"id":"ws.alt","parent":"","name":"Alt","kind":"folder","system":true},)"
      R"({"id":"v.zwei","parent":"v.eins","name":"Ansicht","kind":"view","system":false}])";
  // A current tree lacking "a.f", whose view an administrator changed.
  const char* current =
      R"([{"id":"ws.a","parent":"","name":"Umbenannt","kind":"folder","system":true},)"
      R"({"id":"v.eins","parent":"ws.a","name":"Meine","kind":"folder"},)"
      R"({"id":"a.v","parent":"a.f","name":"Offen","kind":"view","columns":["x"],"system":true}])";
  struct Case {
    const char* what;
    const char* version;  // JSON text; null for absent
    const char* stored;
    bool replaced;      // else merged
    // The text also fixes the number's kind: 27.0 means the step wrote the version, while a plain
    // 27 or 30 means the stored integer was left alone.
    const char* after;  // the version stored afterwards
    std::vector<std::string> ids;
  } cases[] = {
      {"version 25: own nodes first, then the whole tree",
       "25",
       userFolders,
       true,
       "27.0",
       {"v.eins", "v.zwei", "ws.a", "a.f", "a.v"}},
      {"no version at all",
       nullptr,
       userFolders,
       true,
       "27.0",
       {"v.eins", "v.zwei", "ws.a", "a.f", "a.v"}},
      {"a text counts as 0",
       R"("26")",
       userFolders,
       true,
       "27.0",
       {"v.eins", "v.zwei", "ws.a", "a.f", "a.v"}},
      {"null counts as 0", "null", current, true, "27.0", {"v.eins", "ws.a", "a.f", "a.v"}},
      {"25.9 is 25", "25.9", current, true, "27.0", {"v.eins", "ws.a", "a.f", "a.v"}},
      {"version 26: the new default nodes appended, the stored ones kept",
       "26",
       current,
       false,
       "27.0",
       {"ws.a", "v.eins", "a.v", "a.f"}},
      {"a fraction is cut off", "26.9", current, false, "27.0", {"ws.a", "v.eins", "a.v", "a.f"}},
      {"version 27: missing default nodes appended",
       "27",
       current,
       false,
       "27",
       {"ws.a", "v.eins", "a.v", "a.f"}},
      {"a newer version merges as well",
       "30",
       current,
       false,
       "30",
       {"ws.a", "v.eins", "a.v", "a.f"}},
  };
  const std::vector<NavNode> tree = fakeTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedStore s;
    const Json stored = parseJson(c.stored);
    s.store().Write([&](Tx& tx) {
      tx.Nav() = stored;
      // A null pointer leaves the setting out, whereas the text "null" stores a JSON null. Both
      // count as version 0 and lead to a replacement.
      if (c.version) tx.Settings()["navVersion"] = parseJson(c.version);
    });
    // The whole part of the version decides. 25.9 becomes 25, below 26, so the system nodes are
    // replaced; 26.9 becomes 26, so the tree is merged and the version raised. Merging the current
    // tree finds only a.f missing and appends it at the end, even though it is the parent of a.v,
    // which stands before it.
    s.store().Write([&](Tx& tx) { mergeNav(tx, tree); });
    s.store().Read([&](const Tx& tx) {
      const Json& nav = tx.D().Nav;
      EXPECT_EQ(ids(nav), c.ids);
      const Json& version = tx.D().Settings.at("navVersion");
      EXPECT_EQ(version, parseJson(c.after));
      // Needed besides the equality above, which would accept an integer 27 for 27.0.
      EXPECT_EQ(version.is_number_float(), parseJson(c.after).is_number_float()) << version;
      // A stored node that stays is kept exactly; every other node is the tree's.
      for (const Json& n : nav) {
        const Json* kept = nullptr;
        for (const Json& old : stored) {
          // When replacing, a stored system node does not count as kept. So ws.a, renamed
          // "Umbenannt", must come out with the tree's own name after a replacement, but keep the
          // new name after a merge.
          if (old["id"] == n["id"] && !(c.replaced && old.value("system", false))) kept = &old;
        }
        if (kept) {
          EXPECT_EQ(n, *kept);
          continue;
        }
        for (const NavNode& t : tree) {
          // A node found in neither source would pass here unnoticed; the id comparison above is
          // what catches it.
          if (t.ID == n["id"]) {
            EXPECT_EQ(n, t.toJson());
          }
        }
      }
    });
  }
}

TEST(SeedDefaults, KnowledgeCategoriesAreToppedUpInBuiltInOrder) {
  SeedStore s;
  s.store().Write([](Tx& tx) {
    tx.Lists() = parseJson(
        R"([{"id":"KnowledgeCategory","label":"Kategorien","items":[)"
        R"({"id":"kc.admin","label":"Eigene Bezeichnung"},{"id":"custom","label":"Eigenes"}]}])");
  });
  s.store().Write([](Tx& tx) { seedLists(tx); });
  std::vector<std::string> want = {"kc.admin", "custom"};
  for (const List& l : defaultLists()) {
    if (l.id != "KnowledgeCategory") continue;
    for (const ListItem& it : l.items) {
      // Only ids starting with "kc." are expected to be added, behind the stored items and in
      // built-in order. kc.admin is skipped because it is already stored, under a label of its
      // own.
      if (it.id != "kc.admin" && it.id.starts_with("kc.")) want.push_back(it.id);
    }
  }
  // Two stored items plus fourteen added ones.
  ASSERT_EQ(want.size(), 16u);
  s.store().Read([&](const Tx& tx) {
    const Json& lists = tx.D().Lists;
    ASSERT_EQ(lists.size(), 66u);
    // The stored list keeps its place at the front; the other 65 lists follow it.
    const Json& kc = lists[0];
    EXPECT_EQ(kc["label"], "Kategorien");
    EXPECT_EQ(ids(kc["items"]), want);
    EXPECT_EQ(kc["items"][0]["label"], "Eigene Bezeichnung") << "present items stay as they are";
    EXPECT_EQ(kc["items"][2], parseJson(R"({"id":"kc.customer","label":"Kunde"})"));
  });
  // Complete now, so a second run has nothing to add.
  const std::string before = s.store().Read([](const Tx& tx) { return encoded(tx); });
  s.store().Write([](Tx& tx) { seedLists(tx); });
  EXPECT_EQ(s.store().Read([](const Tx& tx) { return encoded(tx); }), before);
}

TEST(SeedDefaults, StoredListsAreNeverComparedItemByItem) {
  SeedStore s;
  s.store().Write([](Tx& tx) {
    tx.Lists() = parseJson(R"([{"id":"Impact","label":"Eigene","items":[]},"kein Datensatz"])");
  });
  s.store().Write([](Tx& tx) { seedLists(tx); });
  s.store().Read([](const Tx& tx) {
    const Json& lists = tx.D().Lists;
    // Impact is already there, so 65 of the 66 lists are added. The plain text entry matches no
    // list id, must not upset the search, and still counts as an element.
    EXPECT_EQ(lists.size(), 2u + 65u);
    // The empty item list stays empty: topping up applies to KnowledgeCategory, not to this list.
    EXPECT_EQ(lists[0], parseJson(R"({"id":"Impact","label":"Eigene","items":[]})"));
    EXPECT_EQ(lists[1], "kein Datensatz");
  });
}

TEST(SeedDefaults, PresentSettingsKeepAnyValue) {
  SeedStore s;
  s.store().Write([](Tx& tx) {
    // What counts is whether the key exists, not its value: null, a text in place of a number and
    // an empty array all stay.
    tx.Settings()["smtpPort"] = nullptr;
    tx.Settings()["heartbeatInterval"] = "sechzig";
    tx.Settings()["m365Mode"] = "live";
    tx.Settings()["incidentPriorityMatrix"] = Json::array();
  });
  s.store().Write([](Tx& tx) { seedSettings(tx); });
  s.store().Read([](const Tx& tx) {
    const auto& st = tx.D().Settings;
    EXPECT_TRUE(st.at("smtpPort").is_null());
    EXPECT_EQ(st.at("heartbeatInterval"), "sechzig");
    EXPECT_EQ(st.at("m365Mode"), "live");
    EXPECT_EQ(st.at("incidentPriorityMatrix"), Json::array());
    EXPECT_EQ(st.at("problemPriorityMatrix").size(), 3u);
    // Four keys were present and twelve are added. navVersion is missing because the navigation
    // step has not run here.
    EXPECT_EQ(st.size(), 16u);
  });
  // A removed key comes back with its default.
  s.store().Write([](Tx& tx) { tx.Settings().erase("m365Mode"); });
  s.store().Write([](Tx& tx) { seedSettings(tx); });
  EXPECT_EQ(s.store().Read([](const Tx& tx) { return tx.D().Settings.at("m365Mode"); }), "off");
}

TEST(SeedDefaults, ChangedDeletedOrForeignObjectsStayAsTheyAre) {
  SeedStore s;
  seedWith(s.store());
  s.store().Write([](Tx& tx) {
    // Four cases follow: a changed property, an object marked as deleted, an id taken over by an
    // object of another class, and an id that is gone. Only the last may be seeded again.
    tx.Mut("role.admin")->P["displayName"] = "Chefs";
    Obj* cpu = tx.Mut("mon.cpu");
    cpu->Deleted = true;
    cpu->DeletedAt = tx.now();
    // Remove frees the id so that the foreign object can take it, whereas the Deleted mark above
    // leaves the record in the store.
    tx.Remove("rule.cpu");
    Obj foreign;
    foreign.ID = "rule.cpu";
    foreign.Class = "Organisation";
    tx.Add(std::move(foreign));
    tx.Remove("grp.servers");
  });
  s.reopen();
  const std::string beforeOther = s.store().Read([](const Tx& tx) {
    std::string out;
    JsonWriter w(out);
    // Only these three records are compared, not the whole document, because grp.servers is
    // created anew and changes the rest. The dereference relies on Get also returning mon.cpu,
    // which is marked deleted.
    for (const char* id : {"role.admin", "mon.cpu", "rule.cpu"}) writeObj(w, *tx.Get(id));
    return out;
  });
  // An hour ahead, so that any new stamp on the three records would change their text.
  s.store().setClock([] { return Time::now().add(std::chrono::hours(1)); });
  seedWith(s.store());
  s.store().Read([&](const Tx& tx) {
    std::string out;
    JsonWriter w(out);
    for (const char* id : {"role.admin", "mon.cpu", "rule.cpu"}) writeObj(w, *tx.Get(id));
    EXPECT_EQ(out, beforeOther);
    // An id that vanished altogether is created anew.
    const Obj* grp = tx.Get("grp.servers");
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->History.size(), 1u);
    EXPECT_EQ(grp->S("displayName"), "Alle Windows Server");
  });
}

TEST(SeedDefaults, EnsureDefaultObjectReturnsWhatIsThere) {
  SeedStore s;
  s.store().Write([](Tx& tx) {
    const Obj* made =
        ensureDefaultObject(tx, "x.eins", "Rule", Props{{"n", 2}}, Rels{{"org", {"o1"}}});
    EXPECT_EQ(made->ID, "x.eins");
    // The property was passed as the integer 2; it is turned into floating point on the way into
    // the store.
    EXPECT_TRUE(made->P.at("n").is_number_float());
    EXPECT_EQ(made->Rel.at("org"), std::vector<std::string>{"o1"});
    EXPECT_EQ(made->Created, tx.now()) << "the transaction's time without one given";
    // Compares addresses: the second call must hand back the very same object. Its other class and
    // the value 3 are ignored, and no history entry is added, because the id alone decides.
    EXPECT_EQ(ensureDefaultObject(tx, "x.eins", "Monitor", Props{{"n", 3}}), made);
    EXPECT_EQ(made->Class, "Rule");
    EXPECT_EQ(made->History.size(), 1u);
  });
}

}  // namespace
}  // namespace pelkar::testing
