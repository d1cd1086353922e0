// The field readers every Microsoft 365 part uses, and the host lists.

#include "base/msgraph.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"

namespace pelkar {
namespace {

// Numbers must come out in plain decimal notation without an exponent: 1e21 becomes a 1 with 21
// zeros, 1e-7 becomes 0.0000001. Null, an array, an object and a missing key give the same empty
// text, so a caller cannot tell them apart.
TEST(MsGraph, JsReadsTextsNumbersAndBooleans) {
  const Json obj = Json::parse(
      R"({"t":"x","i":3,"f":2.5,"big":1e21,"small":1e-7,"neg":-0.5,"b":false,"n":null,"l":[1],"o":{}})");
  const std::pair<const char*, const char*> cases[] = {
      {"t", "x"},
      {"i", "3"},
      {"f", "2.5"},
      {"big", "1000000000000000000000"},
      {"small", "0.0000001"},
      {"neg", "-0.5"},
      {"b", "false"},
      {"n", ""},
      {"l", ""},
      {"o", ""},
      {"fehlt", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(js(obj, key), want) << key;
  // A null document, or an array where an object is expected, reads like a missing key instead of
  // throwing.
  EXPECT_EQ(js(nullptr, "t"), "");
  EXPECT_EQ(js(Json::array({1}), "t"), "");
  // The sum differs from 0.3 only in its 17th significant digit, so a shorter fixed precision
  // would fail here.
  EXPECT_EQ(plainNumber(0.1 + 0.2), "0.30000000000000004");
}

TEST(MsGraph, JfReadsNumbersAndDecimalTexts) {
  // The entry "digits" is a 1 with 400 zeros: it exceeds the range of a double without any
  // exponent, unlike "big".
  const Json obj = Json::parse(
      R"({"n":4,"f":2.5,"t":"12.75","plus":"+3","e":"1e3","bad":"12x","leer":"","b":true,
          "big":"1e999","negbig":"-1e999","digits":"1)" +
      std::string(400, '0') +
      R"(","tiny":"1e-999","tinyfrac":"0.0001e-400","hugeexp":"2.5e99999999999999999999",
          "halfbig":"1e"})");
  // Infinity equals itself, so the plain comparison below works for the overflowing texts.
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A text counts only if the whole of it is a number: "12x" gives 0, not 12. Too large gives
  // infinity with its sign, too small gives 0, and true does not count as 1.
  const std::pair<const char*, double> cases[] = {
      {"n", 4},        {"f", 2.5},       {"t", 12.75},    {"plus", 3},
      {"e", 1000},     {"bad", 0},       {"leer", 0},     {"b", 0},
      {"big", inf},    {"negbig", -inf}, {"digits", inf}, {"tiny", 0},
      {"tinyfrac", 0}, {"hugeexp", inf}, {"halfbig", 0},  {"fehlt", 0},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(jf(obj, key), want) << key;
  EXPECT_EQ(jf(nullptr, "n"), 0);
}

TEST(MsGraph, TokensGoToServiceHostsOnly) {
  EXPECT_TRUE(msTokenHost("graph.microsoft.com"));
  EXPECT_TRUE(msTokenHost("outlook.office.com"));
  // The comparison is case-sensitive, so a host has to be in lower case before it is asked about,
  // as msServiceUrl returns it.
  EXPECT_FALSE(msTokenHost("Graph.microsoft.com"));
  for (std::string_view h : msTokenlessHosts()) EXPECT_FALSE(msTokenHost(h)) << h;
  // The count is fixed on purpose of this check: whoever adds or drops a service host has to
  // change it here too.
  EXPECT_EQ(msServiceHosts().size(), 6u);
}

}  // namespace
}  // namespace pelkar

namespace pelkar {
namespace {

TEST(MsGraph, JtimeNormalisesToUtcSeconds) {
  const Json obj = Json::parse(
      R"({"off":"2024-05-01T10:00:00.5+02:00","z":"2024-05-01T08:00:00Z","zero":"0001-01-01T00:00:00Z",
          "blank":"2024-05-01 10:00:00Z","n":5,"leer":""})");
  // 10:00:00.5 at +02:00 is 08:00:00Z once the offset is taken off and the half second dropped.
  // Year 1 counts as no time, and a blank in place of the T is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"off", "2024-05-01T08:00:00Z"},
      {"z", "2024-05-01T08:00:00Z"},
      {"zero", ""},
      {"blank", ""},
      {"n", ""},
      {"leer", ""},
      {"fehlt", ""},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(jtime(obj, key), want) << key;
    // Both readers must agree on what counts as missing: the raw time is zero exactly where the
    // text is empty.
    EXPECT_EQ(jtimeRaw(obj, key).isZero(), std::string(want).empty()) << key;
  }
  EXPECT_EQ(jtimeRaw(obj, "off"), *parseRFC3339("2024-05-01T08:00:00Z"));
  EXPECT_EQ(jtimeRaw(obj, "off").offset, 0);
  EXPECT_EQ(jtime(nullptr, "off"), "");
}

TEST(MsGraph, ServiceUrls) {
  // Scheme and host may come in any case and the default port may be spelled out; host comes back
  // in lower case without the port, rest keeps path and query unchanged.
  const auto u = msServiceUrl("HTTPS://Graph.Microsoft.com:443/v1.0/users?$top=5");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "graph.microsoft.com");
  EXPECT_EQ(u->rest, "/v1.0/users?$top=5");
  for (const char* bad : {"http://graph.microsoft.com/", "https://a@graph.microsoft.com/",
                          "https://graph.microsoft.com:80/", "https://evil.example/",
                          "https://mailimport.sim.invalid/x", "graph.microsoft.com/v1.0"}) {
    EXPECT_FALSE(msServiceUrl(bad)) << bad;
  }
  // The text for error messages keeps the port but drops user and password, so they do not reach a
  // log.
  EXPECT_EQ(urlHostForError("https://user:pw@evil.example:8/x"), "evil.example:8");
  EXPECT_EQ(msScope(kGraphHost), "https://graph.microsoft.com/.default");
}

}  // namespace
}  // namespace pelkar
