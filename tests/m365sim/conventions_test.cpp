// The answer conventions every simulator handler relies on: the JSON writer, the public copy,
// paging, the user lookup, the message record and the seeded generator.

#include <gtest/gtest.h>

#include "base/text.h"
#include "m365sim/core/rng.h"
#include "m365sim/core/sim.h"

namespace pelkar {
namespace {

// Pins the exact bytes. Keys come out sorted, "<", ">" and "&" are escaped, the invalid byte 0xff
// becomes U+FFFD instead of an exception, and a line feed ends the text.
TEST(SimJSON, WritesGoFormWithLineFeedAndOnlyTheContentType) {
  ResponseRecorder w;
  simJSON(w, 201, Json{{"z", 1}, {"a", "x<y>&z\xff"}, {"m", 2.5}});
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"a\":\"x\\u003cy\\u003e\\u0026z\\ufffd\",\"m\":2.5,\"z\":1}\n");
}

// Only a leading underscore on the top level marks a key as internal. "_keep" inside "nested"
// survives, and so does the empty key, which has no first character to test.
TEST(PublicCopy, DropsInternalTopLevelKeysOnly) {
  const Json mbx{{"PrimarySmtpAddress", "a@b.example"},
                 {"_sizeMB", 3},
                 {"_items", 4},
                 {"", "leer"},
                 {"nested", {{"_keep", true}}}};
  const Json copy = publicCopy(mbx);
  EXPECT_EQ(
      copy,
      (Json{{"PrimarySmtpAddress", "a@b.example"}, {"", "leer"}, {"nested", {{"_keep", true}}}}));
}

// One request against a list of 60 entries. With a count of 0, first is not looked at.
struct PageCase {
  const char* query;
  size_t count;
  size_t first;
  const char* link;  // "" for none
};

// GoogleTest finds this by its name and prints the query when a case fails, instead of the raw
// bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* os) {
  *os << '"' << c.query << '"';
}

class PageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageTest, AnswersThePageAndItsNextLink) {
  const PageCase& c = GetParam();
  simList list;
  // Each entry equals its own index, so the first value on a page is also the offset where the
  // page began.
  for (int i = 0; i < 60; ++i) list.push_back(i);
  // Every case also carries "$select", to show that the link keeps parameters paging itself does
  // not use.
  Request r("GET", std::string("/sim/graph.microsoft.com/v1.0/users?$select=id") + c.query);
  ResponseRecorder w;
  page(w, r, list, 25);
  ASSERT_EQ(w.code(), 200);
  const Json out = Json::parse(w.body());
  ASSERT_EQ(out["value"].size(), c.count);
  if (c.count) {
    EXPECT_EQ(out["value"][0], c.first);
  }
  if (*c.link) {
    EXPECT_EQ(out.value("@odata.nextLink", ""), c.link);
  } else {
    EXPECT_FALSE(out.contains("@odata.nextLink"));
  }
}

// A macro and not a constant, so the compiler can join it with the literal that follows. The
// expected links have their parameters in sorted order, which puts "$top" after the token.
#define LINK "https://graph.microsoft.com/v1.0/users?%24select=id&%24skiptoken="
// 60 entries at 25 a page give offsets 0, 25 and 50. The last page has 10 and no link. "$top" can
// only shrink a page: 100, 0 and "viele" all leave 25, yet stay in the link as sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageTest,
    ::testing::Values(PageCase{"", 25, 0, LINK "25"}, PageCase{"&$skiptoken=25", 25, 25, LINK "50"},
                      PageCase{"&$skiptoken=50", 10, 50, ""},
                      // "$top" makes pages smaller and keeps its place in the link.
                      PageCase{"&$top=10", 10, 0, LINK "10&%24top=10"},
                      PageCase{"&$top=100", 25, 0, LINK "25&%24top=100"},
                      PageCase{"&$top=0", 25, 0, LINK "25&%24top=0"},
                      PageCase{"&$top=viele", 25, 0, LINK "25&%24top=viele"},
                      PageCase{"&$top=10&$skiptoken=50", 10, 50, ""},
                      PageCase{"&$skiptoken=60", 0, 0, ""}, PageCase{"&$skiptoken=999", 0, 0, ""},
                      // Foreign counts never fail: negative is 0, too large past the end.
                      PageCase{"&$skiptoken=-5", 25, 0, LINK "25"},
                      PageCase{"&$skiptoken=9223372036854775807", 0, 0, ""},
                      PageCase{"&$skiptoken=99999999999999999999999", 0, 0, ""},
                      PageCase{"&$skiptoken=-99999999999999999999999", 25, 0, LINK "25"}));

// Ids are compared exactly, so "ABC-2" finds nothing, while sign-in names ignore case. An empty
// name must not match any user.
TEST(SimTenantUser, MatchesIdExactlyAndPrincipalNameIgnoringCase) {
  simTenant t;
  t.Users = {Json{{"id", "abc-1"}, {"userPrincipalName", "anna@praxis.example"}},
             Json{{"id", "abc-2"}, {"userPrincipalName", "Ben@praxis.example"}}};
  ASSERT_NE(t.user("ANNA@Praxis.example"), nullptr);
  EXPECT_EQ((*t.user("ANNA@Praxis.example"))["id"], "abc-1");
  EXPECT_EQ((*t.user("abc-2"))["id"], "abc-2");
  EXPECT_EQ(t.user("ABC-2"), nullptr);
  EXPECT_EQ(t.user(""), nullptr);
}

TEST(SimMail, BuildsTheMessageRecord) {
  const Json m = simMail("AAMkIN0001", "conv-1", "Anna", "anna@a.example", "support@b.example",
                         "Drucker", "Geht nicht.", "2026-05-04T09:30:00Z", false);
  // Sender and from are the same person here, built from one name and address.
  EXPECT_EQ(m["from"], m["sender"]);
  EXPECT_EQ(m["from"]["emailAddress"]["address"], "anna@a.example");
  EXPECT_EQ(
      m["toRecipients"],
      Json::array({{{"emailAddress", {{"name", "Support"}, {"address", "support@b.example"}}}}}));
  EXPECT_EQ(m["sentDateTime"], "2026-05-04T09:30:00Z");
  EXPECT_EQ(m["body"], (Json{{"contentType", "text"}, {"content", "Geht nicht."}}));
  EXPECT_EQ(m["bodyPreview"], "Geht nicht.");
  EXPECT_EQ(m["hasAttachments"], false);
}

// "ä" takes two bytes, so the three bodies shift where the limit falls. Without a prefix 60
// letters fill 120 bytes. After "a" the 60th would end at byte 121, so the preview stops at 119.
// After "ab" it is 120 again.
TEST(SimMail, PreviewIsAtMost120BytesOfWholeCharacters) {
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ä";  // 200 bytes
  for (const std::string& body : {umlauts, "a" + umlauts, "ab" + umlauts}) {
    const std::string preview = simMail("i", "", "", "", "", "", body, "", true)["bodyPreview"];
    EXPECT_LE(preview.size(), 120u);
    EXPECT_GE(preview.size(), 119u);
    EXPECT_TRUE(validUtf8(preview)) << preview;
    EXPECT_EQ(body.substr(0, preview.size()), preview);
  }
}

// Fixed outputs for one seed pair. If they change, everything drawn from the generator changes
// with them.
TEST(SimRand, IsPcgDxsmWithTheDrawBelowRule) {
  simRand r(42, 2026);
  EXPECT_EQ(r.next(), 0x7461697b0e7460eeu);
  EXPECT_EQ(r.next(), 0x62ee3cff9c09ece6u);
  EXPECT_EQ(r.next(), 0x5e748402b58af824u);

  // A power of two takes the low bits; any other bound the high word of the product.
  for (uint64_t n : {256ull, 2ull, 1ull << 40, 3ull, 9999999ull, 900ull}) {
    // Two generators with the same seed: one is tested, the other replays the raw draws from which
    // the expected value is worked out.
    simRand a(7, 9), b(7, 9);
    for (int i = 0; i < 50; ++i) {
      const uint64_t got = a.below(n);
      ASSERT_LT(got, n);
      if ((n & (n - 1)) == 0) {
        EXPECT_EQ(got, b.next() & (n - 1));
      } else {
        const simU128 p = static_cast<simU128>(b.next()) * n;
        // (0 - n) % n is 2^64 modulo n. A low word under it would make below() draw again, and the
        // two generators would fall out of step, so the test first makes sure that this does not
        // happen.
        ASSERT_GE(static_cast<uint64_t>(p), (0 - n) % n);  // rejections are rare enough
        EXPECT_EQ(got, static_cast<uint64_t>(p >> 64));
      }
    }
  }
}

TEST(SimRand, RejectsTheBiasedLowRange) {
  // With n just above 2^63 about half of all products fall below the threshold.
  const uint64_t n = (1ull << 63) + 1;
  simRand a(1, 2), b(1, 2);
  for (int i = 0; i < 20; ++i) {
    const uint64_t got = a.below(n);
    simU128 p;
    // Repeats the draw just as below() must, which keeps both generators at the same position for
    // the next round.
    do p = static_cast<simU128>(b.next()) * n;
    while (static_cast<uint64_t>(p) < (0 - n) % n);
    EXPECT_EQ(got, static_cast<uint64_t>(p >> 64));
  }
}

TEST(Gid, IsGuidShaped) {
  simRand r(42, 2026);
  const std::string id = gid(r);
  ASSERT_EQ(id.size(), 36u);
  // Checks the shape only: hyphens in four places, lower-case hex digits elsewhere.
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
    }
  }
  EXPECT_NE(gid(r), id);
}

}  // namespace
}  // namespace pelkar
