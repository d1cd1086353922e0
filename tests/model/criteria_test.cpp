// The filter language: operators, "@" values, list hierarchies, "@slo" and queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/sanitize.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::ScopedEnv;

// Fixture for tests that evaluate filters against stored objects. userID and items are filled by
// sample, so a table that uses them has to be built after sample has run in the same test.
class Criteria : public wi::WorkItemTest {
 protected:
  // An incident with one of each kind of value the operators compare.
  const Obj* sample(Tx& tx) {
    // The related objects are added before the incident because its relations hold their ids.
    const Obj* hans = user(tx, "Hans Müller");
    userID = hans->ID;
    const Obj* p1 = add(tx, "Printer", {{"displayName", "P1"}});
    const Obj* p2 = add(tx, "Printer", {{"displayName", "P2"}});
    items = {p1->ID, p2->ID};
    Obj o;
    o.Class = "Incident";
    // The "id" field is compared with the class prefix plus this number: "ir12" matches, while the
    // internal o->ID does not.
    o.Num = 12;
    // The values sit close to the borders of the operators. false, 0, "0" and "false" count as
    // empty, but "0.0", "False" and a single blank do not. 1e6 and 1e21 show which text a large
    // number is given.
    o.P = {{"title", "Drucker"},
           {"contactMethod", "Müller, Hans"},
           {"status", "active"},
           {"n", "10"},
           {"when", "2025-03-01T10:00:00+01:00"},
           {"fruit", "apple"},
           {"big", 1e6},
           {"off", false},
           {"zero", 0},
           {"zeroText", "0"},
           {"falseText", "false"},
           {"zeroDot", "0.0"},
           {"False", "False"},
           {"blank", " "},
           {"classification", "cls.hw.disk"},
           {"dayOnlyT", "2025-03-01T10:00:00Z"},
           {"huge", 1e21},
           {"half", 0.5}};
    // One relation holds a single id, one holds two and one is present without ids. They differ in
    // matching: the single id is compared without regard to case, the ids of the longer relation
    // exactly.
    o.Rel = {{"affectedUser", {hans->ID}}, {"affectedItems", items}, {"affectedServices", {}}};
    return tx.Add(std::move(o));
  }

  // Stores the list `id` with the given items in place of the default one.
  static void storeList(Tx& tx, const std::string& id, Json items) {
    // The loop takes references, so the assignment changes the transaction's own lists. An id that
    // is not among them changes nothing.
    for (Json& l : tx.Lists()) {
      if (l["id"] == id) l["items"] = std::move(items);
    }
  }

  // Id of the user "Hans Müller" that sample adds; empty before that, which as evalCtx's user
  // makes "@me" an empty text.
  std::string userID;
  // Ids of the two printers, in the order in which affectedItems holds them.
  std::vector<std::string> items;
};

// Each row is one criterion, evaluated alone against the sample incident. Rows on "notes", which
// the incident does not have, fix the rules for a missing field: it equals "", is under "",
// contains "", and fails the ordering operators even for ge "".
TEST_F(Criteria, OperatorsCompareTheFieldText) {
  write([&](Tx& tx) {
    const Obj* o = sample(tx);
    // An empty operator acts as eq, and eq ignores case for this single id. The same change of
    // case on items[1] fails, as that field holds two ids.
    const std::string upperUser = toUpper(userID);
    struct Case {
      std::string field, op, value;
      // The outcome of less obvious rows follows from how text with commas is treated. "Müller,
      // Hans" eq "Müller" holds because one part matches, while eq the whole text fails. The
      // operator in works the other way round: it splits the criterion's value, so "Active,
      // Pending" accepts "active", and "a, ,b" has a blank part that accepts an empty field.
      bool want;
    } cases[] = {
        {"assignedTo", "eq", "@me", true},  // no user: "@me" is empty
        {"id", "eq", "ir12", true},
        {"id", "eq", o->ID, false},
        {"affectedUser", "", upperUser, true},
        {"affectedItems", "eq", items[1], true},
        {"affectedItems", "eq", toUpper(items[1]), false},
        {"affectedItems", "in", items[1], false},
        {"contactMethod", "eq", "Müller, Hans", false},
        {"contactMethod", "ne", "Müller, Hans", true},
        {"contactMethod", "eq", "Müller", true},
        {"status", "in", "Active, Pending", true},
        {"status", "in", "", false},
        {"status", "notin", "Closed", true},
        {"notes", "eq", "", true},
        {"notes", "ne", "x", true},
        {"notes", "in", "a, ,b", true},
        {"notes", "lt", "x", false},
        {"notes", "ge", "", false},
        {"notes", "contains", "", true},
        {"notes", "contains", "x", false},
        {"notes", "empty", "", true},
        {"notes", "notempty", "", false},
        {"notes", "under", "", true},
        {"title", "gt", "", true},
        {"n", "gt", "9", true},
        {"when", "lt", "2025-03-01T09:30:00Z", true},
        {"fruit", "lt", "Banana", true},
        {"dayOnlyT", "gt", "2025-03-01", true},
        {"big", "ge", "1e+06", true},
        {"big", "eq", "1e+06", false},
        {"big", "eq", "1000000", true},
        {"title", "contains", "", true},
        {"title", "notcontains", "", false},
        {"affectedUser", "contains", "müller", true},
        {"affectedUser", "notcontains", "müller", false},
        {"title", "contains", "RUCK", true},
        {"off", "empty", "", true},
        {"zero", "empty", "", true},
        {"zeroText", "empty", "", true},
        {"falseText", "empty", "", true},
        {"affectedServices", "empty", "", true},
        {"zeroDot", "empty", "", false},
        {"False", "empty", "", false},
        {"blank", "empty", "", false},
        {"title", "EQ", "Drucker", false},
        {"title", "like", "Drucker", false},
        {"class", "eq", "incident", true},
        // Numbers compare in fixed form; mixed ASCII and umlauts fold like the rest.
        {"huge", "eq", "1000000000000000000000", true},
        {"half", "eq", "0.5", true},
        {"half", "lt", "1", true},
        {"off", "eq", "false", true},
        {"contactMethod", "contains", "MÜLLER, h", true},
        {"contactMethod", "gt", "MÜLLER", true},
        {"contactMethod", "lt", "MÜLLERS", true},
    };
    // The empty first member is the current user, so "@me" resolves to "" and equals the unset
    // assignedTo. The transaction is needed for the rows that search affectedUser by name, since
    // the relation itself holds just an id.
    const evalCtx ctx{"", Time::now(), &tx};
    for (const Case& c : cases) {
      // Ordering reads both sides as numbers or times where it can. "10" gt "9" holds although the
      // text "10" sorts first, and 10:00+01:00 is 09:00 UTC and so lies before 09:30Z. Equality
      // stays with the text: 1e6 reads as "1000000", so eq "1e+06" fails while ge "1e+06" holds.
      EXPECT_EQ(matchOne(*o, Criterion{c.field, c.op, c.value}, ctx), c.want)
          << c.field << " " << c.op << " " << c.value;
    }
    // Without a transaction related names are unknown.
    EXPECT_FALSE(matchOne(*o, {"affectedUser", "contains", "müller"}, evalCtx{"", Time::now()}));
  });
}

// "@today" is the start of the local day, written in UTC. Noon on 1 March in Berlin gives local
// midnight, which is 23:00 UTC on 28 February. An offset moves by calendar days, not by 24 hours:
// 31 days later is 1 April, whose midnight is 22:00 UTC in summer time.
TEST_F(Criteria, TodayIsLocalMidnightInUTC) {
  // Set before the values are resolved, because the expected results hold for this zone alone and
  // would otherwise depend on the machine.
  ScopedEnv tz("TZ", "Europe/Berlin");
  // A fixed time keeps the results independent of the real date. No transaction is given, as none
  // of these values needs the store.
  const evalCtx ctx{"u7", *parseRFC3339("2025-03-01T12:00:00+01:00")};
  struct Case {
    const char* value;
    // Text after "@today" that is not a readable number counts as no offset, so "@todayx" is plain
    // today. For "@today+++3" one plus is dropped and "++3" remains, which is no number either.
    // The names are case-sensitive and have to start the value, so "@Today" and "x@me" come back
    // unchanged.
    const char* want;
  } cases[] = {
      {"@today", "2025-02-28T23:00:00Z"},
      {"@today-7", "2025-02-21T23:00:00Z"},
      {"@today3", "2025-03-03T23:00:00Z"},
      {"@today+3", "2025-03-03T23:00:00Z"},
      {"@todayx", "2025-02-28T23:00:00Z"},
      {"@today+31", "2025-03-31T22:00:00Z"},  // after the change to summer time
      // One plus sign is dropped, then a signed number is read.
      {"@today++3", "2025-03-03T23:00:00Z"},
      {"@today+-3", "2025-02-25T23:00:00Z"},
      {"@today+++3", "2025-02-28T23:00:00Z"},
      {"@today-+3", "2025-02-28T23:00:00Z"},
      {"@today--3", "2025-02-28T23:00:00Z"},
      {"@Today", "@Today"},
      {"@me", "u7"},
      {"x@me", "x@me"},
      {"@now", "2025-03-01T11:00:00Z"},
  };
  // Resolving gives text, which the operators then compare like a value typed in full.
  for (const Case& c : cases) EXPECT_EQ(resolveValue(c.value, ctx), c.want) << c.value;
}

// Two values are compared as numbers if both are numbers, as times if both are times, and
// otherwise as text without regard to case.
TEST(CriteriaOrder, CmpVals) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of the expected order. "-1.5e2" and "-150" are the same number and give 0. NaN is
    // neither below nor above 5 and gives 0 too. "+-5" is text and sorts before "-6" because "+"
    // comes before "-" in ASCII.
    int want;
  } cases[] = {
      {"10", "9", 1},
      {"-1.5e2", "-150", 0},
      {"+2", "3", -1},
      // Two signs make no number, so the texts are compared (and sort first), while -5 > -6.
      {"+-5", "-6", -1},
      {"-+5", "-6", -1},
      {"--5", "-6", -1},
      {"-5", "-6", 1},
      {"NaN", "5", 0},
      {"1e500", "2", -1},  // not a number: compared as text
      {"2025-03-01T10:00:00+01:00", "2025-03-01T09:30:00Z", -1},
      {"apple", "Banana", -1},
      {"ab", "abc", -1},
      {"Äpfel", "äpfel", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cmpVals(c.a, c.b), c.want) << c.a << " " << c.b;
}

// The operator under holds for the item itself and for its descendants at any depth of the field's
// own list. It does not hold upwards: "cls.hw" is not under "cls.hw.disk".
TEST_F(Criteria, UnderWalksTheFieldsListHierarchy) {
  write([&](Tx& tx) {
    // Three levels below "cls.hw" make sure that the walk goes past direct children:
    // "cls.hw.disk.ssd" is two steps down.
    storeList(tx, "IncidentClassification", Json::parse(R"([{"id":"cls.sw","label":"Software"},
                 {"id":"cls.hw","label":"Hardware","children":[
                   {"id":"cls.hw.disk","label":"Platte","children":[
                     {"id":"cls.hw.disk.ssd","label":"SSD"}]}]}])"));
    // Here "cls.sw.only" is a child of "elsewhere", but in the list of another field. A search
    // through every list would wrongly report classification as under "elsewhere".
    storeList(tx, "Impact", Json::parse(R"([{"id":"elsewhere","label":"x","children":[
                   {"id":"cls.sw.only","label":"y"}]}])"));
    struct Case {
      const char* field;
      const char* item;
      const char* parent;
      bool want;
    } cases[] = {
        {"classification", "cls.hw", "cls.hw", true},
        {"classification", "cls.hw", "CLS.HW", true},  // the direct comparison ignores case
        {"classification", "cls.hw.disk", "cls.hw", true},
        {"classification", "cls.hw.disk.ssd", "cls.hw", true},
        {"classification", "cls.hw", "cls.hw.disk", false},
        {"classification", "cls.sw.only", "elsewhere", false},
        {"title", "Drucker", "drucker", true},  // no list: equality only
        {"title", "Drucker", "Druck", false},
    };
    const evalCtx ctx{"", Time::now(), &tx};
    for (const Case& c : cases) {
      // The object is not added to the store. The lists come from the transaction in ctx, so
      // storeList must run before matchOne.
      Obj o;
      o.Class = "Incident";
      o.P[c.field] = c.item;
      EXPECT_EQ(matchOne(o, {c.field, "under", c.parent}, ctx), c.want)
          << c.item << " " << c.parent;
    }
  });
}

// A query leaves out deleted objects, takes a class group such as "Activity" or "CI" as well as a
// concrete class, and takes "" as every class. Results run from the newest creation time to the
// oldest.
TEST_F(Criteria, QueryFiltersClassesAndSortsNewestFirst) {
  write([&](Tx& tx) {
    auto at = [](const char* t) { return *parseRFC3339(t); };
    // Created is set before Add, and the expected order relies on Add keeping it.
    auto make = [&](const char* cls, const char* created, bool deleted = false) {
      Obj o;
      o.Class = cls;
      o.Created = at(created);
      o.Deleted = deleted;
      return tx.Add(std::move(o))->ID;
    };
    std::string inc1 = make("Incident", "2025-01-01T00:00:00Z");
    std::string inc2 = make("Incident", "2025-02-01T00:00:00Z");
    // This is the newest incident, so if deletion were ignored it would come first in the results
    // for "Incident", "WorkItem" and "".
    make("Incident", "2025-03-01T00:00:00Z", true);
    std::string act = make("ReviewActivity", "2025-01-15T00:00:00Z");
    std::string pr = make("Printer", "2025-01-20T00:00:00Z");
    auto ids = [&](const char* cls, const std::vector<Criterion>& cs = {}) {
      std::vector<std::string> out;
      for (const Obj* o : queryObjects(tx, cls, cs, evalCtx{"", Time::now(), &tx})) {
        // The fixture's own technician would turn up in the query over every class. Leaving it out
        // keeps the expected lists to the objects made here.
        if (o->ID != tech.ID) out.push_back(o->ID);
      }
      return out;
    };
    EXPECT_EQ(ids("Incident"), (std::vector<std::string>{inc2, inc1}));
    EXPECT_EQ(ids("Activity"), (std::vector<std::string>{act}));
    EXPECT_EQ(ids("CI"), (std::vector<std::string>{pr}));
    EXPECT_EQ(ids("WorkItem"), (std::vector<std::string>{inc2, act, inc1}));
    EXPECT_EQ(ids(""), (std::vector<std::string>{inc2, pr, act, inc1}));
    // The limit lies between the creation times of act, 15 January, and pr, 20 January, so act and
    // the older inc1 drop out.
    EXPECT_EQ(ids("", {{"createdDate", "ge", "2025-01-16T00:00:00Z"}}),
              (std::vector<std::string>{inc2, pr}));
  });
}

// A query prepares each criterion once for all objects: it selects exactly the objects that
// match one by one, and reads each field as the text fieldValue gives. With the fields indexed
// (indexQueryFields) the same holds for every operator, alone and in pairs, inside the write
// that changes them, inside a savepoint and after its undo, and after the write.
TEST_F(Criteria, QueryMatchesWhatEachObjectMatchesAlone) {
  // Indexing starts before the write, so the entries for the objects below have to be kept up by
  // the changes themselves.
  indexQueryFields(store());
  // Filled inside the write, once the ids exist. agree refers to it by reference and so sees the
  // full list in each later call, including the one after the write.
  std::vector<Criterion> cases;
  // Compares queries with a plain walk over the stored objects that uses no index. ctx is built
  // anew in each call, because the transaction differs between the write and the later read.
  const auto agree = [&](const Tx& tx, const std::string& when) {
    const evalCtx ctx{userID, Time::now(), &tx};
    const auto check = [&](const std::vector<Criterion>& cs, const char* cls) {
      std::vector<const Obj*> want;
      for (const auto& [id, o] : tx.D().Objects) {
        if (!o.Deleted && classMatches(o.Class, cls) && matchAll(o, cs, ctx)) want.push_back(&o);
      }
      // The sort has to be stable: objects with equal creation times keep the order of the walk,
      // and the query must return the same order.
      std::stable_sort(want.begin(), want.end(),
                       [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
      std::string named = std::string(when) + ", " + cls + ":";
      for (const Criterion& c : cs) named += " " + c.Field + " " + c.Op + " " + c.Value + ";";
      // The vectors hold pointers, so the query has to return the stored objects themselves in the
      // same order, not equal copies.
      EXPECT_EQ(queryObjects(tx, cls, cs, ctx), want) << named;
      std::vector<const Obj*> first;
      // The callback's result tells queryEach whether to go on. It returns true after the first
      // object and false after the second, so a third call would make first longer than want.
      queryEach(tx, cls, cs, ctx, [&](const Obj& o) {
        first.push_back(&o);
        return first.size() < 2;
      });
      // With fewer than two matches a plain resize to 2 would append null pointers to the expected
      // list.
      want.resize(std::min<size_t>(want.size(), 2));
      EXPECT_EQ(first, want) << "stopped after two: " << named;
    };
    for (const Criterion& c : cases) {
      // Single criteria run against a concrete class, a group and every class. Pairs run in both
      // orders, and each criterion is also paired with itself, so the choice of which one narrows
      // the search first cannot change the result.
      for (const char* cls : {"Incident", "WorkItem", ""}) check({c}, cls);
      for (const Criterion& d : cases) check({c, d}, "Incident");
    }
  };
  write([&](Tx& tx) {
    const Obj* sampled = sample(tx);
    const Obj* hans = tx.Get(userID);
    // These objects give the same field different JSON types: n is a text or a number, title a
    // text, a number or an array. The source values FALSE, "falſe" with a long s, false, 0 and ""
    // separate the rule for empty, which heeds case, from eq, which folds it.
    add(tx, "Incident",
        {{"title", "ÄRGER mit Druckern"},
         {"n", 9.5},
         {"status", "Active"},
         {"priority", 3},
         {"source", "FALSE"},
         {"classification", "cls.hw"}},
        {{"affectedItems", {items[0]}},
         {"affectedUser", {}},
         {"assignedTo", {hans->ID}},
         {"org", {"orgA"}}});
    add(tx, "Incident",
        {{"title", 42},
         {"n", "x"},
         {"when", nullptr},
         {"status", "ÄRGER"},
         {"priority", "4.5"},
         {"source", "falſe"},
         {"classification", "0"}},
        {{"affectedItems", items},
         {"affectedUser", {hans->ID}},
         {"assignedTo", items},
         {"org", {"orgB", "orgA"}}});
    add(tx, "Incident",
        {{"title", Json::array({1, "a"})},
         {"n", -3},
         {"status", "active, X"},
         {"priority", "hoch"},
         {"source", false}},
        {{"org", {}}});
    add(tx, "Incident", {{"priority", "nan"}, {"classification", "CLS.HW"}, {"source", 0}},
        {{"org", {"ORGA"}}});
    add(tx, "ServiceRequest",
        {{"title", "Zugang"}, {"status", " active"}, {"priority", 1e21}, {"source", ""}},
        {{"assignedTo", {items[1], hans->ID}}, {"affectedServices", {"svc"}}, {"org", {"orgA"}}});
    // The ids in the table come from the objects above, so it can't be built earlier. It mixes
    // operators and values that find many, few or no objects, such as the unknown operator "bogus"
    // and a creation time in 2999.
    cases = {
        {"title", "contains", "DRUCK"},
        {"title", "lt", "b"},
        {"n", "ge", "9.5"},
        {"n", "gt", "x"},
        {"affectedItems", "eq", items[0]},
        {"affectedItems", "in", items[0]},
        {"affectedUser", "contains", "müll"},
        {"status", "in", "active, x"},
        {"when", "notempty", ""},
        {"id", "eq", "IR12"},
        {"createdDate", "le", "@now"},
        {"title", "under", "42"},
        {"status", "", "active"},
        {"status", "ne", "active"},
        {"status", "notin", "active, x"},
        {"title", "notcontains", "druck"},
        {"when", "empty", ""},
        {"n", "bogus", "1"},
        {"status", "eq", "ärger"},
        {"status", "eq", "X"},
        {"status", "eq", ""},
        {"status", "ne", ""},
        {"status", "in", ""},
        {"status", "notin", "ÄRGER,,active, x"},
        {"status", "empty", ""},
        {"assignedTo", "eq", "@me"},
        {"assignedTo", "ne", "@me"},
        {"assignedTo", "in", items[1] + "," + hans->ID},
        {"assignedTo", "notin", items[0]},
        {"class", "eq", "incident"},
        // Fields indexed besides: relations of one id and of several, texts and numbers.
        {"org", "eq", "orga"},
        {"org", "eq", "orgA"},
        {"org", "ne", "orgA"},
        {"org", "in", "orgB, orgA"},
        {"org", "notin", "orgA"},
        {"org", "empty", ""},
        {"org", "notempty", ""},
        {"affectedUser", "eq", "@me"},
        {"affectedUser", "empty", ""},
        {"affectedServices", "eq", "svc"},
        {"classification", "eq", "cls.hw"},
        {"classification", "in", "cls.hw.disk, 0"},
        {"classification", "empty", ""},
        {"classification", "notempty", ""},
        {"source", "empty", ""},
        {"source", "notempty", ""},
        {"source", "eq", "false"},
        {"priority", "le", "3"},
        {"priority", "lt", "4.5"},
        {"priority", "gt", "3"},
        {"priority", "ge", "1e21"},
        {"priority", "ge", "nan"},
        {"priority", "lt", "hoch"},
        {"priority", "eq", "3"},
        {"priority", "notempty", ""},
        // Creation times after a point: the newest objects down to it.
        {"createdDate", "gt", "@now"},
        {"createdDate", "ge", "@today-1"},
        {"createdDate", "ge", "2999-01-01T00:00:00Z"},
    };
    // Objects made in one transaction share their creation time: the order among them is
    // the id's, as a stable sort of a walk by id gives it.
    tx.Mut(add(tx, "Incident", {{"title", "später"}, {"status", "active"}}))->Created =
        tx.now().add(std::chrono::hours(1));
    agree(tx, "in the write");
    // The changes below touch indexed fields, creation times and the set of objects, and the
    // thrown Error makes the savepoint undo them. EXPECT_THROW also checks that the error gets out
    // to the caller.
    EXPECT_THROW(tx.Savepoint([&] {
      tx.Mut(sampled)->P["status"] = "Closed";
      tx.Mut(hans)->Rel["org"] = {"o"};
      Obj* again = tx.Mut(tx.Get(items[0]));
      // Moves a printer to the front of the order by creation time, ahead of the incident dated
      // one hour ahead.
      again->Created = tx.now().add(std::chrono::hours(2));
      for (const Obj* o : tx.Live("Incident")) {
        if (o->S("status") == "Active") {
          Obj* m = tx.Mut(o);
          // Emptying a relation, replacing one, changing a number and erasing a property each
          // require the old value to stop matching, not just the new one to start.
          m->Rel["assignedTo"] = {};
          m->Rel["org"] = {"orgB"};
          m->P["priority"] = 9;
          m->P.erase("source");
        }
        // Puts this incident behind the objects that share the transaction's time, so its old
        // place in the order must be given up.
        if (o->S("status") == "ÄRGER") tx.Mut(o)->Created = tx.now().add(-std::chrono::hours(1));
      }
      // Removed after its status was changed in the same savepoint. Undoing has to restore both
      // the object and its earlier status "active".
      tx.Remove(sampled->ID);
      add(tx, "Incident", {{"status", "ACTIVE"}}, {{"assignedTo", {hans->ID}}});
      agree(tx, "inside a savepoint");
      throw Error("zurück");
    }),
                 Error);
    // Queries must again find the removed incident and the old values, and no longer find the
    // incident added in the savepoint.
    agree(tx, "savepoint undone");
    const evalCtx ctx{"", Time::now(), &tx};
    for (const auto& [id, o] : tx.D().Objects) {
      for (const char* f : {"title", "n", "when", "affectedItems", "affectedUser", "id", "big",
                            "huge", "half", "off", "zero", "createdDate", "class"}) {
        // Both le and ge hold only if matchOne reads the field as the same value that fieldValue
        // returns as text. This covers numbers, times, relations and the class.
        const std::string text = fieldValue(o, f);
        // An empty field fails both le and ge, so it can't be tested this way.
        if (text.empty()) continue;
        EXPECT_TRUE(matchOne(o, {f, "le", text}, ctx) && matchOne(o, {f, "ge", text}, ctx))
            << f << " " << text;
      }
    }
    EXPECT_TRUE(sampled);
  });
  store().Read([&](const Tx& tx) { agree(tx, "after the write"); });
}

// Prepared once and evaluated in many contexts, criteria answer as matchAll does in each:
// a value naming the user or the time follows the context it is evaluated in.
TEST_F(Criteria, PreparedCriteriaFollowTheContext) {
  write([&](Tx& tx) {
    const Obj* o = sample(tx);
    // The contexts are placed around the incident's creation time, so that "@now" and "@today"
    // fall before and after it.
    const Time created = o->Created;
    const std::vector<std::vector<Criterion>> lists = {
        {},
        {{"title", "contains", "druck"}, {"status", "in", "x, Active"}},
        {{"title", "contains", "druck"}, {"n", "gt", "11"}},
        {{"createdDate", "le", "@now"}},
        {{"createdDate", "ge", "@today"}},
        {{"affectedUser", "eq", "@me"}, {"fruit", "ne", "pear"}},
        {{"affectedUser", "contains", "müller"}},
        {{"fruit", "bogus", "apple"}},
    };
    // The contexts change the answers: "createdDate le @now" fails 48 hours earlier, "createdDate
    // ge @today" fails 48 hours later, "@me" matches for userID alone, and the last context has no
    // transaction to look up the name "müller".
    const evalCtx contexts[] = {
        {userID, created, &tx},
        {"", created.add(-std::chrono::hours(48)), &tx},
        {userID, created.add(std::chrono::hours(48)), &tx},
        {"other", created.add(std::chrono::seconds(1)), nullptr},
    };
    for (const std::vector<Criterion>& cs : lists) {
      // One instance serves all contexts of a list. Building it inside the loops would hide a
      // value kept from an earlier context.
      PreparedCriteria prepared(cs);
      // In the second round the first context follows the last one, so going back to an earlier
      // user, time and transaction is tested as well.
      for (int round = 0; round < 2; ++round) {
        for (const evalCtx& ctx : contexts) {
          EXPECT_EQ(prepared.match(*o, ctx), matchAll(*o, cs, ctx))
              << (cs.empty() ? "" : cs[0].Field + " " + cs[0].Op + " " + cs[0].Value)
              << " me=" << ctx.me << " round " << round;
        }
      }
    }
  });
}

// Criteria and values that arrive as JSON numbers select the same objects before and
// after a save, when the store has read every number back as a double.
TEST_F(Criteria, RequestNumbersMatchTheSameAfterASave) {
  using Ids = std::vector<std::string>;
  // A number in a criterion becomes the text "1e+06", and so does the numeric title of A, while C
  // keeps its quoted "1000000". The property big stays a number and reads as "1000000": eq the
  // numeric criterion finds nothing, but ge compares numbers and finds A and B.
  struct Case {
    const char* criteria;  // as a request sends them
    Ids want;              // names of the matching incidents
  } cases[] = {
      {R"([{"field":"title","op":"eq","value":1000000}])", {"A"}},
      {R"([{"field":"title","op":"eq","value":"1000000"}])", {"C"}},
      {R"([{"field":"big","op":"ge","value":1000000}])", {"A", "B"}},
      {R"([{"field":"big","op":"eq","value":1000000}])", {}},
      {R"([{"field":"extra","op":"eq","value":[1000000,0.5]}])", {"A"}},
  };
  Ids queues;
  std::map<std::string, std::string> names;  // incident id to name
  write([&](Tx& tx) {
    auto incident = [&](const char* name, const char* request) {
      Json in = decodeJsonValue(request);
      // Only the title goes through sanitizeProps. big and extra are set beside it and keep the
      // JSON types of the request.
      Props p = sanitizeProps("Incident", {{"title", in["title"]}}, false).P;
      p["big"] = in["big"];
      p["extra"] = in["extra"];
      names[add(tx, "Incident", std::move(p))->ID] = name;
    };
    incident("A", R"({"title":1000000,"big":1000000,"extra":[1000000,0.5]})");
    incident("B", R"({"title":"x","big":2e6,"extra":[]})");
    incident("C", R"({"title":"1000000","big":5,"extra":null})");
    for (const Case& c : cases) {
      // The criteria are stored in a Queue object, so they go through the save like the incidents
      // they select.
      queues.push_back(
          add(tx, "Queue", {{"targetClass", "Incident"}, {"criteria", decodeJsonValue(c.criteria)}})
              ->ID);
    }
  });
  // Reads the queue and its criteria from the given transaction each time, because ids, unlike
  // object pointers, still hold after reopening.
  auto matches = [&](const Tx& tx, const std::string& queue) {
    const Obj* q = tx.Get(queue);
    Ids out;
    for (const Obj* o : queryObjects(tx, q->S("targetClass"), criteriaFromAny(q->P.at("criteria")),
                                     evalCtx{"", Time::now(), &tx})) {
      out.push_back(names.at(o->ID));
    }
    // The incidents were made in one transaction and share their creation time, so their order
    // depends on the ids. Sorting by name makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The first pass queries the store as written, the second after reopen has read it back. The
  // expected names are the same for both.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before the save" : "after reopening");
    store().Read([&](const Tx& tx) {
      for (size_t i = 0; i < queues.size(); ++i) {
        EXPECT_EQ(matches(tx, queues[i]), cases[i].want) << cases[i].criteria;
      }
    });
    reopen();
  }
}

// Reading stored criteria is lenient. Entries that are not objects are skipped, a field that is
// not text becomes empty, other values are turned into text and extra keys are ignored.
TEST(CriteriaRead, CriteriaFromAny) {
  Json stored = Json::parse(
      R"(["text", 3, null, {"field":"status","op":"eq"}, {"field":1,"op":"ne","value":1000000.0},
         {"field":"n","value":true,"extra":1}])");
  std::vector<Criterion> got = criteriaFromAny(stored);
  // An ASSERT, because the lines below index the three entries.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Field + "|" + got[0].Op + "|" + got[0].Value, "status|eq|");
  EXPECT_EQ(got[1].Field + "|" + got[1].Op + "|" + got[1].Value, "|ne|1e+06");
  EXPECT_EQ(got[2].Field + "|" + got[2].Op + "|" + got[2].Value, "n||true");
  // Anything but an array gives no criteria instead of an error.
  for (const Json& other : {Json(), Json("x"), Json(3), Json::object()}) {
    EXPECT_TRUE(criteriaFromAny(other).empty());
  }
}

TEST(CriteriaRead, JsonRecord) {
  // Keys match regardless of case, and null leaves the member empty.
  Criterion c = Criterion::fromJson(Json::parse(R"({"Field":"status","OP":"eq","value":null})"));
  EXPECT_EQ(c.Field + "|" + c.Op + "|" + c.Value, "status|eq|");
  // Unlike criteriaFromAny, this reader rejects a member of the wrong type.
  EXPECT_THROW(Criterion::fromJson(Json::parse(R"({"field":1})")), Error);
  std::string out;
  JsonWriter w(out);
  // The empty operator is written out, not left out.
  Criterion{"a", "", "b"}.writeJson(w);
  EXPECT_EQ(out, R"({"field":"a","op":"","value":"b"})");
}

}  // namespace
}  // namespace pelkar
