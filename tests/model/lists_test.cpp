// The default selection lists, their stored JSON form and the label lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/lists.h"
#include "store/document.h"

namespace pelkar {
namespace {

// Writes the lists as one compact JSON array. The tests compare this text instead of the records,
// which covers member order and omitted flags too.
std::string listDump(const std::vector<List>& lists) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const List& l : lists) l.writeJson(w);
  w.endArray();
  return out;
}

// Fixed totals make an accidental change to the built-in lists visible. Whoever adds or removes a
// list or item has to adjust the matching numbers here.
TEST(DefaultLists, Totals) {
  std::vector<List> lists = defaultLists();
  // Stops the test on a wrong count, before front and back are used.
  ASSERT_EQ(lists.size(), 66u);
  EXPECT_EQ(lists.front().id, "TicketStatus");
  EXPECT_EQ(lists.front().items.size(), 7u);
  EXPECT_EQ(lists.back().id, "OverrideBool");
  EXPECT_EQ(lists.back().items.size(), 2u);

  int locked = 0, items = 0, system = 0;
  for (const List& l : lists) {
    SCOPED_TRACE(l.id);
    // Adds 1 for a locked list, as true converts to 1; the system items below are counted the same
    // way.
    locked += l.locked;
    EXPECT_TRUE(l.desc.empty());
    for (const ListItem& it : l.items) {
      ++items;
      system += it.system;
      EXPECT_TRUE(it.children.empty());
      // A locked list can only be renamed, so all its items are system items.
      if (l.locked) {
        EXPECT_TRUE(it.system) << it.id;
      }
    }
  }
  EXPECT_EQ(locked, 34);
  EXPECT_EQ(items, 295);
  EXPECT_EQ(system, 145);
}

// Changes the first result in three ways. If the calls shared their records, the second result
// would have 65 lists, 8 items in the first list or the label "geändert".
TEST(DefaultLists, EveryCallBuildsNewRecords) {
  std::vector<List> first = defaultLists();
  first[0].items.push_back(ListItem{"x", "X", {}, false});
  first[0].items[0].label = "geändert";
  first.pop_back();
  std::vector<List> second = defaultLists();
  ASSERT_EQ(second.size(), 66u);
  EXPECT_EQ(second[0].items.size(), 7u);
  EXPECT_EQ(second[0].items[0].label, "Offen");
}

TEST(DefaultLists, JsonFormAndRoundTrip) {
  std::vector<List> lists = defaultLists();
  std::string text = listDump(lists);
  // Record keys in order, flags left out when false, dashes and umlauts kept.
  std::string head = R"([{"id":"TicketStatus","label":"Ticketstatus","items":[)"
                     R"({"id":"Open","label":"Offen","system":true},)";
  // Compares just the start of the text, which is enough to fix the key order and the "system"
  // flag when it is set.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"({"id":"SRUrgency","label":"Dienstanforderung – Dringlichkeit",)"
                      R"("items":[{"id":"sru.low","label":"Niedrig"},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"id":"src.phone","label":"Telefon"})"), std::string::npos);

  // Reading the text back and writing it again must give the same text, so no member is lost or
  // reordered on the way.
  Json parsed = parseJson(text);
  std::vector<List> back;
  for (const Json& l : parsed) back.push_back(List::fromJson(l));
  EXPECT_EQ(listDump(back), text);

  // The default lists have no descriptions or children, so this one adds both. The outer item's
  // flag and the list's lock are false and do not appear in the text; the child's flag is true and
  // does.
  List nested{"N", "Baum", "Beschreibung", {{"a", "A", {{"b", "B", {}, true}}, false}}, false};
  std::string nestedText = listDump({nested});
  EXPECT_EQ(nestedText, R"([{"id":"N","label":"Baum","desc":"Beschreibung","items":[)"
                        R"({"id":"a","label":"A","children":[{"id":"b","label":"B",)"
                        R"("system":true}]}]}])");
  EXPECT_EQ(listDump({List::fromJson(parseJson(nestedText)[0])}), nestedText);
}

TEST(DefaultLists, TheDocumentStoresListsAsTheyAreWrittenHere) {
  // The store keeps the lists as plain JSON, which sorts keys, and orders them again on
  // its own: both orders must stay one.
  std::vector<List> lists = defaultLists();
  // Sets every optional member at once: description, children, the system flag on both levels and
  // the lock. The defaults alone would not show where a description or children are placed.
  lists.push_back({"N", "Baum", "Beschreibung", {{"a", "A", {{"b", "B", {}, true}}, true}}, true});
  const std::string text = listDump(lists);
  Data d;
  d.Lists = parseJson(text);
  std::string doc;
  encodeData(d, doc);
  const std::string from = R"("lists":)", to = R"(,"nav":)";
  // Cuts the lists out of the whole document. This relies on "nav" being the key written directly
  // after "lists".
  const size_t at = doc.find(from) + from.size();
  EXPECT_EQ(doc.substr(at, doc.find(to) - at), text);
}

TEST(DefaultLists, ReadingStoredRecords) {
  // Stored records are read as encoding/json reads them: keys regardless of case, null and
  // missing members left empty.
  List l = List::fromJson(parseJson(
      R"({"ID":"X","Label":"L","items":[{"id":"a","label":null,"SYSTEM":true},null],"locked":null})"));
  EXPECT_EQ(l.id, "X");
  EXPECT_EQ(l.label, "L");
  // The null entry is not dropped: it becomes an item with empty members, so the count is 2.
  ASSERT_EQ(l.items.size(), 2u);
  EXPECT_TRUE(l.items[0].system);
  EXPECT_EQ(l.items[0].label, "");
  EXPECT_EQ(l.items[1].id, "");
  EXPECT_FALSE(l.locked);

  // Each record has one value of the wrong type: a number as id, an object as items, a text as
  // flag, a text as children one level down, and a text in place of the whole record.
  for (const char* bad : {R"({"id":1})", R"({"items":{}})", R"({"locked":"ja"})",
                          R"({"items":[{"children":"x"}]})", R"("liste")"}) {
    EXPECT_THROW(List::fromJson(parseJson(bad)), Error) << bad;
  }
}

// One lookup that has to give the same answer on records and on stored JSON.
struct LabelCase {
  const char* name;
  const char* stored;  // JSON array of list records; empty: the default lists
  const char* list;
  const char* item;
  const char* want;
};

// The walk goes into an item's children before its next sibling. An empty label counts as not
// found: in a child the walk goes on with the outer row, but in the row itself it ends that row,
// so "später" is passed over and the next list with the same id answers "zweite Liste". If nothing
// is found, the item id is returned.
const LabelCase kLabelCases[] = {
    {"status", "", "TicketStatus", "WaitCustomer", "Warten auf Kunden"},
    {"impact", "", "Impact", "1", "Hoch"},
    {"unknown item", "", "Impact", "4", "4"},
    {"unknown list", "", "Nirgends", "Open", "Open"},
    {"ids keep their case", "", "TicketStatus", "open", "open"},
    {"empty id", "", "KnowledgeCategory", "", ""},
    {"child before next sibling",
     R"([{"id":"L","label":"","items":[{"id":"a","label":"A","children":[{"id":"x","label":"Kind"}]},)"
     R"({"id":"x","label":"Geschwister"}]}])",
     "L", "x", "Kind"},
    {"empty label of a child lets the walk go on",
     R"([{"id":"L","label":"","items":[{"id":"a","label":"A","children":[{"id":"x","label":""}]},)"
     R"({"id":"x","label":"Geschwister"}]}])",
     "L", "x", "Geschwister"},
    {"empty label ends its own row, a later list answers",
     R"([{"id":"L","label":"","items":[{"id":"x","label":""},{"id":"x","label":"später"}]},)"
     R"({"id":"L","label":"","items":[{"id":"x","label":"zweite Liste"}]}])",
     "L", "x", "zweite Liste"},
    {"empty label and nothing else", R"([{"id":"L","label":"","items":[{"id":"x","label":""}]}])",
     "L", "x", "x"},
    {"second list of the same id",
     R"([{"id":"L","label":"","items":[{"id":"a","label":"A"}]},)"
     R"({"id":"L","label":"","items":[{"id":"b","label":"B"}]}])",
     "L", "b", "B"},
};

TEST(ListLabel, RecordsAndStoredJsonGiveTheSameAnswers) {
  for (const LabelCase& c : kLabelCases) {
    SCOPED_TRACE(c.name);
    Json stored;
    std::vector<List> lists;
    // Both forms are built from the same source. Given JSON is read into records; for an empty
    // text the default records are written out and parsed.
    if (*c.stored) {
      stored = parseJson(c.stored);
      for (const Json& l : stored) lists.push_back(List::fromJson(l));
    } else {
      lists = defaultLists();
      stored = parseJson(listDump(lists));
    }
    EXPECT_EQ(listLabel(lists, c.list, c.item), c.want);
    EXPECT_EQ(listLabel(stored, c.list, c.item), c.want);
  }
}

// The lookup on raw JSON tolerates entries that List::fromJson would reject. The first "L" has a
// text as items and is skipped, the number 5 in the second is skipped as well, and the item after
// it is found.
TEST(ListLabel, StoredRecordsOfAnotherShapeArePassedOver) {
  Json stored = parseJson(R"([7, {"id":3}, {"id":"L","items":"x"},)"
                          R"({"id":"L","items":[5,{"id":"x","label":"gefunden"}]}])");
  EXPECT_EQ(listLabel(stored, "L", "x"), "gefunden");
  // An object in place of the array holds no lists, so the item id comes back.
  EXPECT_EQ(listLabel(Json::object(), "L", "x"), "x");
}

}  // namespace
}  // namespace pelkar
