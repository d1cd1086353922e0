// fmt's %v of decoded JSON values, as texts stored from other programs are shown.

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelkar {
namespace {

TEST(GoPrint, EveryKind) {
  struct Case {
    const char* json;
    const char* printed;
  } cases[] = {
      {"null", "<nil>"},
      {"\"Text mit  Blanks \"", "Text mit  Blanks "},
      {"true", "true"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"1000000.0", "1e+06"},
      {"0.00001", "1e-05"},
      {"-7", "-7"},
      {"[1, \"a\", null, [true]]", "[1 a <nil> [true]]"},
      {"{\"b\": 1, \"a\": {\"c\": null}}", "map[a:map[c:<nil>] b:1]"},
      {"{}", "map[]"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goPrint(Json::parse(c.json)), c.printed) << c.json;
  }
  // Decoded from outside, every number is a float; it prints the same.
  EXPECT_EQ(goPrint(decodeJsonValue("1000000")), "1e+06");
  EXPECT_EQ(goPrint(Json()), "<nil>");
}

}  // namespace
}  // namespace pelkar
