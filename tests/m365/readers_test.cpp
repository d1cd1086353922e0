// The shared member readers: the member* ones match a key as the decoder does, the exact*
// ones only as written. Each caller relies on its kind, so a reader that drifted to the
// other would change what a sync stores without failing.

#include "m365/sync/readers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelkar {
namespace {

TEST(Readers, TrueMatchesTheKeyAsEachKindSays) {
  struct Case {
    const char* json;
    bool member, exact;
  } cases[] = {
      {R"({"isManaged": true})", true, true},
      {R"({"IsManaged": true})", true, false},
      // The key as written wins over one that differs only in case.
      {R"({"isManaged": false, "ISMANAGED": true})", false, false},
      {R"({"isManaged": "true"})", false, false},
      {R"({"isManaged": 1})", false, false},
      {R"({"isManaged": null})", false, false},
      {R"({})", false, false},
      {R"([true])", false, false},
  };
  for (const Case& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(memberTrue(v, "isManaged"), c.member) << c.json;
    EXPECT_EQ(exactTrue(v, "isManaged"), c.exact) << c.json;
  }
}

TEST(Readers, ObjectMatchesTheKeyAsEachKindSays) {
  struct Case {
    const char* json;
    bool member, exact;
  } cases[] = {
      {R"({"link": {"scope": "users"}})", true, true},
      {R"({"Link": {"scope": "users"}})", true, false},
      {R"({"link": ["users"]})", false, false},
      {R"({"link": null})", false, false},
      {R"("link")", false, false},
  };
  for (const Case& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(memberObject(v, "link") != nullptr, c.member) << c.json;
    EXPECT_EQ(exactObject(v, "link") != nullptr, c.exact) << c.json;
  }
  // The exact member keeps a null, which the object reader refuses.
  const Json withNull = Json::parse(R"({"link": null})");
  ASSERT_NE(exactMember(withNull, "link"), nullptr);
  EXPECT_TRUE(exactMember(withNull, "link")->is_null());
}

TEST(Readers, TextAndStringListsKeepTheirKeyRules) {
  struct Case {
    const char* json;
    const char* exact;
    std::vector<std::string> strings;
  } cases[] = {
      {R"({"name": "a", "items": ["x", 2, "y", null]})", "a", {"x", "y"}},
      {R"({"Name": "a", "Items": ["x"]})", "", {"x"}},
      {R"({"name": 7, "items": "x"})", "", {}},
      {R"(["name"])", "", {}},
  };
  for (const Case& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(exactText(v, "name"), c.exact) << c.json;
    EXPECT_EQ(memberStrings(v, "items"), c.strings) << c.json;
  }
}

}  // namespace
}  // namespace pelkar
