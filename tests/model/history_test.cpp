// History, log entries and the names shown for objects.
#include <gtest/gtest.h>

#include "model/history.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

class Trails : public wi::WorkItemTest {};

TEST_F(Trails, KeepsTheNewest500) {
  write([&](Tx& tx) {
    Obj o;
    // An entry with neither a text nor changes is not recorded.
    addHist(tx, o, systemActor, "", {});
    EXPECT_TRUE(o.History.empty());
    // One entry more than the limit: "1" is dropped from the front, and "2" to "501" remain in
    // order.
    for (int i = 1; i <= 501; ++i) addHist(tx, o, systemActor, std::to_string(i), {});
    ASSERT_EQ(o.History.size(), 500u);
    EXPECT_EQ(o.History.front().What, "2");
    EXPECT_EQ(o.History.back().What, "501");
  });
}

// Both trails take the transaction's time, so a set clock shows in them exactly.
TEST_F(Trails, HistoryKeepsTheNameLogTheNameAndId) {
  const Time at = *parseRFC3339("2025-03-01T09:30:00+01:00");
  // The clock is set before the write starts, since both trails take their time from the
  // transaction.
  store().setClock([&] { return at; });
  write([&](Tx& tx) {
    Obj o;
    const Actor a{"u1", "Anna"};
    addHist(tx, o, a, "Geändert", {Change{"title", "a", "b"}});
    addLog(tx, o, a, "analyst", " roh ", true, 15);
    // A history entry shows the actor's name; the log entry below holds the id "u1" too. The log
    // text keeps its outer blanks.
    EXPECT_EQ(o.History[0].By, "Anna");
    EXPECT_EQ(o.History[0].Changes[0].Field, "title");
    EXPECT_EQ(formatRFC3339(o.History[0].At), "2025-03-01T08:30:00Z");
    const LogEntry& e = o.Log[0];
    EXPECT_EQ(e.By + "|" + e.ByID + "|" + e.Kind + "|" + e.Text, "Anna|u1|analyst| roh ");
    EXPECT_EQ(formatRFC3339(e.At), "2025-03-01T08:30:00Z");
    EXPECT_TRUE(e.Private);
    EXPECT_EQ(e.Minutes, 15);
    EXPECT_EQ(e.ID.size(), 20u);
  });
}

// An id is the class prefix and the number, unless a ticketNo replaces it; with number 0 it is
// empty. The name puts the id before an incident's title, but an article shows the title alone.
// Without an id, displayName comes before title. Users have no display id even with a number.
TEST(History, DisplayIdsAndNames) {
  struct Case {
    const char* cls;
    int64_t num;
    Props p;
    const char* id;
    const char* name;
  } cases[] = {
      {"Incident", 7, {}, "IR7", "IR7 - "},
      {"Incident", 7, {{"title", "Drucker"}}, "IR7", "IR7 - Drucker"},
      {"Incident",
       7,
       {{"title", "Drucker"}, {"ticketNo", "CAS-00007-A1B2C3"}},
       "CAS-00007-A1B2C3",
       "CAS-00007-A1B2C3 - Drucker"},
      {"KnowledgeArticle", 3, {{"title", "VPN"}}, "KA3", "VPN"},
      {"Incident", 0, {{"displayName", "Name"}, {"title", "Titel"}}, "", "Name"},
      {"ServiceRequest", 0, {{"title", "Titel"}}, "", "Titel"},
      {"User", 4, {{"displayName", ""}}, "", ""},
      {"User", 0, {{"displayName", "Uwe"}}, "", "Uwe"},
  };
  for (const Case& c : cases) {
    Obj o;
    o.Class = c.cls;
    o.Num = c.num;
    o.P = c.p;
    EXPECT_EQ(displayID(o), c.id) << c.name;
    EXPECT_EQ(displayName(&o), c.name);
  }
  // A missing object has an empty name, so callers may pass the result of a failed lookup.
  EXPECT_EQ(displayName(nullptr), "");
}

class Names : public wi::WorkItemTest {};

TEST_F(Names, NameOfFindsDeletedObjects) {
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Ehemals");
    // Marks the user as deleted but leaves the object in the store, where nameOf still finds it.
    // An empty or unknown id gives an empty name.
    tx.Mut(u)->Deleted = true;
    EXPECT_EQ(nameOf(tx, u->ID), "Ehemals");
    EXPECT_EQ(nameOf(tx, ""), "");
    EXPECT_EQ(nameOf(tx, "unbekannt"), "");
  });
}

}  // namespace
}  // namespace pelkar
