// The navigation node as a stored record: its key order, what is left out, how stored
// records are read, and that a tree comes back from the data file byte for byte.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "model/nav.h"
#include "seed_support.h"

namespace pelkar::testing {
namespace {

NavNode fullNode() {
  NavNode n;
  n.ID = "v.1";
  n.Parent = "ws.a";
  n.Name = "Ansicht";
  n.Kind = "view";
  n.Icon = "incident";
  n.Class = "Incident";
  n.Criteria = {{"status", "ne", "Closed"}, {"assignedTo", "eq", "@me"}};
  n.Columns = {"title", "status"};
  n.Sort = "modified";
  n.Desc = true;
  n.Group = "status";
  n.Page = "deleted";
  n.Order = 7;
  n.System = true;
  n.Owner = "u1";
  n.Queue = "q1";
  return n;
}

constexpr const char* kFull =
    R"({"id":"v.1","parent":"ws.a","name":"Ansicht","kind":"view","icon":"incident",)"
    R"("class":"Incident","criteria":[{"field":"status","op":"ne","value":"Closed"},)"
    R"({"field":"assignedTo","op":"eq","value":"@me"}],"columns":["title","status"],)"
    R"("sort":"modified","desc":true,"group":"status","page":"deleted","order":7,)"
    R"("system":true,"owner":"u1","queue":"q1"})";
constexpr const char* kEmpty = R"({"id":"","parent":"","name":"","kind":""})";

std::string written(const NavNode& n) {
  std::string out;
  JsonWriter w(out);
  n.writeJson(w);
  return out;
}

TEST(NavNodeJson, FieldOrderAndZeroValuesLeftOut) {
  EXPECT_EQ(written(fullNode()), kFull);
  EXPECT_EQ(written(NavNode{}), kEmpty);
  EXPECT_EQ(fullNode().toJson(), parseJson(kFull));
  EXPECT_EQ(NavNode{}.toJson(), parseJson(kEmpty));
  NavNode negative;
  negative.Order = -2;
  EXPECT_EQ(negative.toJson()["order"], -2);
}

TEST(NavNodeJson, ReadsStoredRecordsAsTheyWereDecoded) {
  EXPECT_EQ(written(NavNode::fromJson(parseJson(kFull))), kFull);
  EXPECT_EQ(written(NavNode::fromJson(nullptr)), kEmpty);
  // Keys without regard to case, null as absent, an integral float as an integer.
  const NavNode n = NavNode::fromJson(
      parseJson(R"({"ID":"x","Parent":null,"KIND":"view","order":3.0,"Columns":["a",null],)"
                R"("criteria":[null,{"Field":"f"}],"System":true,"unknown":1})"));
  EXPECT_EQ(n.ID, "x");
  EXPECT_EQ(n.Parent, "");
  EXPECT_EQ(n.Kind, "view");
  EXPECT_EQ(n.Order, 3);
  EXPECT_EQ(n.Columns, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(n.Criteria.size(), 2u);
  EXPECT_EQ(n.Criteria[1].Field, "f");
  EXPECT_TRUE(n.System);

  for (const char* bad :
       {R"([])", R"("x")", R"({"id":1})", R"({"system":"true"})", R"({"desc":1})",
        R"({"order":1.5})", R"({"order":"1"})", R"({"order":1e300})",
        R"({"order":18446744073709551615})", R"({"columns":"a"})", R"({"columns":[1]})",
        R"({"criteria":{}})", R"({"criteria":[{"op":2}]})", R"({"criteria":["x"]})"}) {
    EXPECT_THROW(NavNode::fromJson(parseJson(bad)), Error) << bad;
  }
}

// The store keeps the tree as JSON values, which sort their keys; the data file has them in
// the node's own order, criteria included, and any foreign key after them.
TEST(NavNodeJson, ATreeComesBackFromTheDataFileByteForByte) {
  SeedStore s;
  NavNode folder;
  folder.ID = "ws.a";
  folder.Name = "A";
  folder.Kind = "folder";
  s.store().Write([&](Tx& tx) {
    Json nav = Json::array({fullNode().toJson(), folder.toJson()});
    nav[1]["zusatz"] = 1;
    tx.Nav() = std::move(nav);
  });
  auto navText = [&] {
    return s.store().Read([](const Tx& tx) {
      const std::string doc = encoded(tx);
      const size_t from = doc.find(R"("nav":)");
      return doc.substr(from, doc.find(R"(,"outbox":)") - from);
    });
  };
  const std::string want = std::string(R"("nav":[)") + kFull +
                           R"(,{"id":"ws.a","parent":"","name":"A","kind":"folder","zusatz":1}])";
  EXPECT_EQ(navText(), want);
  s.reopen();
  EXPECT_EQ(navText(), want);
  s.reopen();
  EXPECT_EQ(navText(), want);
}

}  // namespace
}  // namespace pelkar::testing
