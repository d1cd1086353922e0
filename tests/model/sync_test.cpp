// The objects of one organisation, read through the store's index of relations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/sync.h"
#include "store/store.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

class OrgObjects : public wi::WorkItemTest {};

std::vector<std::string> names(const std::vector<const Obj*>& objs) {
  std::vector<std::string> out;
  for (const Obj* o : objs) out.push_back(o->S("displayName"));
  return out;
}

// Only objects of the class whose "org" names the organisation first count, live ones, in
// Live order, also after a change in the same transaction.
TEST_F(OrgObjects, FirstOrganisationOfTheClassInLiveOrder) {
  write([](Tx& tx) {
    int n = 0;  // one instant for all: the ids give the order
    const auto pc = [&](const char* name, Rels rels, bool deleted = false) {
      Obj o;
      o.ID = "c" + std::to_string(++n);
      o.Class = "WindowsComputer";
      o.P["displayName"] = name;
      o.Rel = std::move(rels);
      o.Deleted = deleted;
      tx.Add(std::move(o));
    };
    pc("first", {{"org", {"o1"}}});
    pc("second place", {{"org", {"o2", "o1"}}});
    pc("other", {{"org", {"o2"}}});
    pc("deleted", {{"org", {"o1"}}}, true);
    pc("none", {});
    pc("last", {{"org", {"o1", "o2"}}});
    add(tx, "MobileDevice", Props{{"displayName", "phone"}}, Rels{{"org", {"o1"}}});
  });
  store().Read([](const Tx& tx) {
    EXPECT_EQ(names(orgObjects(tx, "WindowsComputer", "o1")),
              (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(names(orgObjects(tx, "WindowsComputer", "")), std::vector<std::string>{"none"});
    EXPECT_TRUE(orgObjects(tx, "Printer", "o1").empty());
  });
  write([](Tx& tx) {
    for (const Obj* o : tx.Live("WindowsComputer")) {
      if (o->S("displayName") == "other") tx.Mut(o)->Rel["org"] = {"o1"};
      if (o->S("displayName") == "first") tx.Mut(o)->Rel.erase("org");
    }
    EXPECT_EQ(names(orgObjects(tx, "WindowsComputer", "o1")),
              (std::vector<std::string>{"other", "last"}));
  });
}

}  // namespace
}  // namespace pelkar
