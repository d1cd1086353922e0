/*
 * Builds requests from a method and a target string, checks headers, escaping, path cleaning and
 * HTTP dates as plain functions, and lets the response helpers write into a ResponseRecorder. On
 * the recorder, header() is the set a handler edits, while code(), headers() and body() tell what
 * the answer became. The first writeHeader or write fixes status and headers, so header changes
 * have to come before it. redirect also takes the Request, since it resolves relative targets
 * against that request's path.
 */
#include "base/http/http.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelkar {
namespace {

TEST(HttpRequest, ParsesTargets) {
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* rawQuery;
  };
  // path() is decoded and rawPath() is as received; a plus stays a plus in both, as it stands for
  // a blank in queries alone. An absolute target loses scheme and host, and without a path it
  // yields "" rather than "/".
  const Case cases[] = {
      {"/a%20b/c?x=1", "/a b/c", "/a%20b/c", "x=1"},
      {"/plus+stays?y=a+b", "/plus+stays", "/plus+stays", "y=a+b"},
      {"/", "/", "/", ""},
      {"http://example.com:8080/p/q?z", "/p/q", "/p/q", "z"},
      {"https://example.com", "", "", ""},
      {"*", "*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r("GET", c.target);
    EXPECT_EQ(r.path(), c.path);
    EXPECT_EQ(r.rawPath(), c.rawPath);
    EXPECT_EQ(r.rawQuery(), c.rawQuery);
  }
  // The constructor itself refuses these, so no half-parsed Request exists: no leading slash, an
  // escape without two hex digits, an empty scheme.
  for (const char* bad : {"relative/path", "/bad%zz", "/bad%2", "://x/y"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Request("GET", bad), Error);
  }
}

TEST(HttpRequest, QueryFollowsGoValues) {
  // A pair that does not decode (bad=%zz) or holds a semicolon (semi=1;2) is dropped alone; the
  // pairs around it still read.
  Request r("GET", "/?x=1&x=2&y=a+b%21&bad=%zz&semi=1;2&=empty&flag&&z=");
  EXPECT_EQ(r.query("x"), "1");
  EXPECT_EQ(r.queryValues().at("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.query("y"), "a b!");
  EXPECT_EQ(r.queryValues().count("bad"), 0u);
  EXPECT_EQ(r.queryValues().count("semi"), 0u);
  EXPECT_EQ(r.query(""), "empty");
  // query() gives "" both for a missing key and for an empty value, so the count is what tells
  // "flag" from "missing".
  EXPECT_EQ(r.queryValues().count("flag"), 1u);
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.queryValues().count("z"), 1u);
  EXPECT_EQ(r.query("missing"), "");
}

TEST(HttpHeaders, LookUpWithoutCaseAndKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-Other", "o");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Replaces both cookies added above, whatever the case of their names, and the field keeps its
  // place before X-Other.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.fields().front().first, "Set-Cookie");  // replaced in place
  h.del("x-other");
  EXPECT_FALSE(h.has("X-Other"));
  EXPECT_EQ(h.get("X-Other"), "");
}

TEST(HttpUrl, EscapesAndCleansLikeGo) {
  // pathEscape is for one segment and turns "/" into %2F; escapePath takes a whole path and leaves
  // its slashes. A blank becomes %20 in paths but "+" in queries.
  EXPECT_EQ(pathEscape("a b/c?d;e,f"), "a%20b%2Fc%3Fd%3Be%2Cf");
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(escapePath("/a b/c?d"), "/a%20b/c%3Fd");
  EXPECT_EQ(queryUnescape("a+b%41"), "a bA");
  EXPECT_EQ(pathUnescape("a+b%41"), "a+bA");
  EXPECT_EQ(pathUnescape("%4"), std::nullopt);
  // Keys come out sorted although "b" is given first; the values of one key keep their order.
  EXPECT_EQ(encodeQuery({{"b", {"2", "x y"}}, {"a", {"1"}}}), "a=1&b=2&b=x+y");

  // A trailing slash survives cleaning, and ".." at the root stays at the root: "/a/../.." climbs
  // once too often and still gives "/".
  const std::pair<const char*, const char*> clean[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../..", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/..", "/"},
  };
  for (auto [in, out] : clean) EXPECT_EQ(cleanRequestPath(in), out) << in;
  // The quick check agrees with cleaning on clean and unclean paths alike.
  const char* paths[] = {"",      "/",      "a",       "/a",      "/a/",     "//",
                         "/a//b", "/a/b//", "/.",      "/./",     "/..",     "/a/..",
                         "/a/.",  "/.a",    "/..a/b.", "/a/.../", "/a%2F..", "/api/objects/INC-1"};
  // Names such as "/.a" and "/a/.../" hold dots without being dot segments, so a check for a dot
  // after a slash would not be enough.
  for (const char* p : paths) {
    EXPECT_EQ(isCleanRequestPath(p), cleanRequestPath(p) == p) << p;
  }
}

TEST(HttpResponse, RecorderShowsGoDefaults) {
  {
    ResponseRecorder w;
    // Without a writeHeader the first write settles on 200 and fills in a content type, as none
    // was set.
    w.write("hi");
    w.header().set("X-Late", "1");  // after the headers were fixed: no effect
    w.writeHeader(404);             // likewise
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.headers().has("X-Late"));
    EXPECT_EQ(w.body(), "hi");
  }
  {
    ResponseRecorder w;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(201);
    w.write("{}");
    // Still readable once fixed, and still without effect when changed.
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    w.header().set("Content-Type", "text/html");
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  }
  {
    ResponseRecorder w;
    w.writeHeader(204);
    // A 204 has no body: the text is dropped and no content type is made up for it.
    w.write("dropped");
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().has("Content-Type"));
  }
  {
    ResponseRecorder w;
    EXPECT_THROW(w.hijack(), Error);
    EXPECT_THROW(w.writeHeader(42), Error);
  }
}

// A text taken over is the body only when nothing came before it; else it is added to what
// was written, and an answer that carries no body drops it as a copied one would be.
TEST(HttpResponse, OwnedTextJoinsTheAnswerLikeACopy) {
  struct Case {
    const char* name;
    int status;          // 0: none set
    const char* before;  // written first, or null
    std::string body;
  };
  const Case cases[] = {
      {"alone", 0, nullptr, "{\"a\":1}"},
      {"after a write", 0, "[", "[{\"a\":1}"},
      {"no body allowed", 304, nullptr, ""},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    if (c.status) w.writeHeader(c.status);
    if (c.before) w.write(c.before);
    // The call reports true even for the 304, where the text is dropped.
    EXPECT_TRUE(w.writeOwned("{\"a\":1}")) << c.name;
    w.write("!");
    EXPECT_EQ(w.body(), c.body.empty() ? "" : c.body + "!") << c.name;
  }
}

TEST(HttpResponse, ErrorAndRedirectHelpers) {
  {
    ResponseRecorder w;
    // A length set for another body must go, since 99 would not match the 7 bytes of "kaputt\n".
    w.header().set("Content-Length", "99");
    httpError(w, "kaputt", 500);
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body(), "kaputt\n");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers().has("Content-Length"));
  }
  struct Case {
    const char* method;
    const char* requestPath;
    const char* url;
    const char* location;
    bool body;
  };
  // Relative targets start from the directory of the request path: "../d?x=1" from "/a/b/c" leaves
  // "/a/b/" for "/a/d", with the query untouched. A trailing slash is kept, and bytes outside
  // ASCII are percent-encoded.
  const Case cases[] = {
      {"GET", "/portal", "/portal/", "/portal/", true},
      {"GET", "/a/b/c", "../d?x=1", "/a/d?x=1", true},
      {"GET", "/a/b", "c/", "/a/c/", true},
      {"HEAD", "/a", "https://example.com/ü", "https://example.com/%C3%BC", false},
      {"POST", "/a", "/b", "/b", false},
      // A backslash is a slash to a browser: "/\\host" would leave this host.
      {"GET", "/x", "/\\evil.example/", "/%5Cevil.example/", true},
      {"GET", "/a/b", "\\\\evil/", "/a/%5C%5Cevil/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request r(c.method, c.requestPath);
    ResponseRecorder w;
    redirect(w, r, c.url, 302);
    EXPECT_EQ(w.code(), 302);
    EXPECT_EQ(w.headers().get("Location"), c.location);
    EXPECT_EQ(!w.body().empty(), c.body);
  }
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  using namespace std::chrono;
  auto t = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  // Fractions of a second are cut, not rounded: 37.9 s prints as 37.
  EXPECT_EQ(formatHttpDate(t + milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(s), std::optional<system_clock::time_point>(t)) << s;
  }
  // Two-digit years are placed in a century: 94 above is 1994, 21 is 2021. That day was a
  // Saturday, so the weekday name is not held against the date.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-21 08:49:37 GMT"),
            std::optional<system_clock::time_point>(sys_days(year(2021) / November / 6) + hours(8) +
                                                    minutes(49) + seconds(37)));
  for (const char* bad : {"", "Sun, 31 Apr 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49:37 CET", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(HttpDate, DatesBeyondTheClockKeepTheirOrder) {
  using namespace std::chrono;
  const auto past = sys_days(year(1700) / January / 1);
  const auto future = sys_days(year(2250) / January / 1);
  const auto leap = sys_days(year(2000) / February / 29) + hours(12);
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 12:00:00 GMT"),
            std::optional<system_clock::time_point>(leap));
  EXPECT_EQ(parseHttpDate("Mon, 29 Feb 2100 00:00:00 GMT"), std::nullopt);
  // A 64-bit count of nanoseconds ends in 2262. Later dates must stop at that end; a count that
  // wrapped round would put the year 9999 before 1700.
  for (const char* later : {"Mon, 01 Jan 2263 00:00:00 GMT", "Wed, 15 Nov 4046 22:13:20 GMT",
                            "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    auto t = parseHttpDate(later);
    ASSERT_TRUE(t) << later;
    EXPECT_GT(*t, future) << later;
    // Offset 12 is where the year starts in "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_EQ(formatHttpDate(*t).substr(12, 4), "2262") << later;
  }
  // The last of these lies in the year the clock's range begins, but before its first instant.
  for (const char* earlier : {"Sat, 01 Jan 1600 00:00:00 GMT", "Mon, 01 Jan 0001 00:00:00 GMT",
                              "Sun Jan  1 00:00:00 1677"}) {
    auto t = parseHttpDate(earlier);
    ASSERT_TRUE(t) << earlier;
    EXPECT_LT(*t, past) << earlier;
  }
}

}  // namespace
}  // namespace pelkar
