/*
 * Checks how ServeMux picks a handler for a method and path, and which patterns it refuses to
 * register. Handlers made by named() answer with their own name and captured values, so comparing
 * the body tells which pattern won. Two shared muxes, one with a catch-all and one without, serve
 * a table of requests covering matches, redirects, 404 and 405. The remaining tests build small
 * muxes of their own for precedence, conflicts and malformed patterns.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelkar {
namespace {

// A handler that answers its own name and the named path values, so that one body shows
// which pattern won and what it captured.
Handler named(std::string name, std::vector<std::string> values = {}) {
  // The closure owns the name and the list, so the handler stays valid after the arguments are
  // gone. With the values {"id", "aid"} a body reads "download id=o1 aid=a2".
  return [name = std::move(name), values = std::move(values)](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : values) out += " " + v + "=" + r.pathValue(v);
    w.write(out);
  };
}

// Shaped like the server's route table: "GET /" serves everything no other GET claims.
std::unique_ptr<ServeMux> routeTableMux() {
  auto mux = std::make_unique<ServeMux>();
  // Because of this pattern a GET here never ends in 404: GET /api/objects, registered only for
  // POST, is answered by "root". A POST to an unknown path gets 405 instead of 404, since the path
  // does exist for GET.
  mux->handle("GET /", named("root"));
  mux->handle("GET /healthz", named("healthz"));
  mux->handle("POST /api/objects", named("create"));
  mux->handle("GET /api/objects/{id}", named("get", {"id"}));
  mux->handle("PATCH /api/objects/{id}", named("update", {"id"}));
  mux->handle("POST /api/objects/{id}/attachments", named("upload", {"id"}));
  mux->handle("GET /api/objects/{id}/attachments/{aid}", named("download", {"id", "aid"}));
  // The trailing wildcard takes the rest of the path with its slashes and may be empty, as /files/
  // shows with "files path=".
  mux->handle("GET /files/{path...}", named("files", {"path"}));
  // {$} matches the path ending in this slash and nothing below it, so /exact/more falls through
  // to "root".
  mux->handle("GET /exact/{$}", named("exact"));
  mux->handle("GET /tree/", named("tree"));
  // GET patterns answer HEAD as well, but this one is more specific and wins for HEAD, while GET
  // /tree/head still goes to "tree".
  mux->handle("HEAD /tree/head", named("treeHead"));
  return mux;
}

// Without a catch-all: method-less patterns and real 404s.
std::unique_ptr<ServeMux> plainMux() {
  auto mux = std::make_unique<ServeMux>();
  mux->handle("/legacy/", named("legacy"));
  // Lies inside /legacy/ in both method and path, so it takes POST from it; GET /legacy/new stays
  // with the pattern that has no method.
  mux->handle("POST /legacy/new", named("legacyNew"));
  mux->handle("GET /only", named("only"));
  return mux;
}

// Filled by position; routeTable selects the mux with the catch-all. The status is compared in
// each row, the nullptr fields are skipped.
struct MuxRow {
  bool routeTable;
  const char* method;
  const char* target;
  int status;
  const char* body;      // expected body, or nullptr to skip
  const char* location;  // expected "Location", or nullptr
  const char* allow;     // expected "Allow", or nullptr
};

TEST(Mux, RoutesByGoPatternRules) {
  auto table = routeTableMux();
  auto plain = plainMux();
  // An escaped slash does not split a segment: a%2Fb%20c is one {id} and arrives decoded as "a/b
  // c". Allow joins the methods of all patterns that fit the path: for DELETE /api/objects/abc
  // these are PATCH and GET, with HEAD added by GET. Redirects keep the query. /only/ gets 404
  // because only a pattern ending in a slash is reached by adding one, never by dropping one.
  const MuxRow rows[] = {
      {true, "GET", "/healthz", 200, "healthz", nullptr, nullptr},
      {true, "HEAD", "/healthz", 200, "healthz", nullptr, nullptr},
      {true, "GET", "/", 200, "root", nullptr, nullptr},
      {true, "GET", "/some/page.js", 200, "root", nullptr, nullptr},
      {true, "GET", "/api/objects", 200, "root", nullptr, nullptr},
      {true, "POST", "/api/objects", 200, "create", nullptr, nullptr},
      {true, "GET", "/api/objects/abc", 200, "get id=abc", nullptr, nullptr},
      {true, "GET", "/api/objects/a%2Fb%20c", 200, "get id=a/b c", nullptr, nullptr},
      {true, "PATCH", "/api/objects/abc", 200, "update id=abc", nullptr, nullptr},
      {true, "GET", "/api/objects/o1/attachments/a2", 200, "download id=o1 aid=a2", nullptr,
       nullptr},
      {true, "POST", "/api/objects/o1/attachments", 200, "upload id=o1", nullptr, nullptr},
      {true, "GET", "/files/a/b%20c/d", 200, "files path=a/b c/d", nullptr, nullptr},
      {true, "GET", "/files/", 200, "files path=", nullptr, nullptr},
      {true, "GET", "/exact/", 200, "exact", nullptr, nullptr},
      {true, "GET", "/exact/more", 200, "root", nullptr, nullptr},
      {true, "GET", "/tree/x/y", 200, "tree", nullptr, nullptr},
      {true, "HEAD", "/tree/head", 200, "treeHead", nullptr, nullptr},
      {true, "GET", "/tree/head", 200, "tree", nullptr, nullptr},
      // Only the method differs: 405, GET implying HEAD.
      {true, "DELETE", "/api/objects/abc", 405, "Method Not Allowed\n", nullptr,
       "GET, HEAD, PATCH"},
      {true, "PUT", "/api/objects", 405, nullptr, nullptr, "GET, HEAD, POST"},
      {true, "POST", "/nowhere", 405, nullptr, nullptr, "GET, HEAD"},
      // A subtree named without its slash, and unclean paths, are redirected.
      {true, "GET", "/tree", 301, nullptr, "/tree/", nullptr},
      {true, "GET", "/files?x=1", 301, nullptr, "/files/?x=1", nullptr},
      {true, "GET", "/a//b", 301, nullptr, "/a/b", nullptr},
      {true, "GET", "/api/../healthz?q", 301, nullptr, "/healthz?q", nullptr},
      {true, "GET", "/exact/./", 301, nullptr, "/exact/", nullptr},
      {false, "DELETE", "/legacy/x", 200, "legacy", nullptr, nullptr},
      {false, "POST", "/legacy/new", 200, "legacyNew", nullptr, nullptr},
      {false, "GET", "/legacy/new", 200, "legacy", nullptr, nullptr},
      {false, "GET", "/legacy", 301, nullptr, "/legacy/", nullptr},
      {false, "GET", "/missing", 404, "404 page not found\n", nullptr, nullptr},
      {false, "GET", "/only/", 404, nullptr, nullptr, nullptr},
      {false, "POST", "/only", 405, nullptr, nullptr, "GET, HEAD"},
  };
  for (const MuxRow& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    // A new request and recorder for each row, so that neither path values nor headers carry over;
    // the two muxes are shared by all rows.
    Request r(row.method, row.target);
    ResponseRecorder w;
    (row.routeTable ? *table : *plain).serve(w, r);
    EXPECT_EQ(w.code(), row.status);
    if (row.body) {
      EXPECT_EQ(w.body(), row.body);
    }
    if (row.location) {
      EXPECT_EQ(w.headers().get("Location"), row.location);
    }
    if (row.allow) {
      EXPECT_EQ(w.headers().get("Allow"), row.allow);
    }
  }
}

TEST(Mux, MostSpecificWinsAmongLiteralWildAndShortPatternsOfOneSubtree) {
  // Patterns under one first segment with a literal second, a wildcard second and none,
  // beside one that starts with a wildcard: each request finds the most specific of them.
  ServeMux mux;
  mux.handle("GET /api/objects/{id}", named("get", {"id"}));
  mux.handle("GET /api/{kind}/", named("kind", {"kind"}));
  mux.handle("GET /api/{rest...}", named("rest", {"rest"}));
  mux.handle("GET /api", named("api"));
  mux.handle("GET /{page}", named("page", {"page"}));
  // /api/objects/7 fits the first three patterns and goes to the one with most literals. One
  // segment more is too long for {id} and falls back to {kind}. /api/ leaves {kind} nothing to
  // match, as a single wildcard needs a non-empty segment, so {rest...} takes it with an empty
  // value.
  const std::pair<const char*, const char*> rows[] = {
      {"/api/objects/7", "get id=7"},
      {"/api/objects/7/x", "kind kind=objects"},
      {"/api/tickets/", "kind kind=tickets"},
      {"/api/x/y", "kind kind=x"},
      {"/api/", "rest rest="},
      {"/api", "api"},
      {"/other", "page page=other"},
  };
  for (const auto& [target, body] : rows) {
    SCOPED_TRACE(target);
    Request r("GET", target);
    ResponseRecorder w;
    mux.serve(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), body);
  }
}

// The target is no path, so the answer is 400 rather than the 405 an unregistered method would
// get.
TEST(Mux, AsteriskTargetIsBadRequest) {
  auto mux = routeTableMux();
  Request r("OPTIONS", "*");
  ResponseRecorder w;
  mux->serve(w, r);
  EXPECT_EQ(w.code(), 400);
}

TEST(Mux, RefusesConflictingPatterns) {
  struct Pair {
    const char* first;
    const char* second;
    bool conflict;
  };
  // Overlap alone is no conflict; it is one when neither pattern lies wholly inside the other, or
  // both match the same requests. /{x}/b and /a/{y} meet at /a/b, but only the first takes /c/b
  // and only the second /a/c. "/x" is wider in its methods and "GET /" in its paths, so GET /x
  // would have no clear winner.
  const Pair pairs[] = {
      {"GET /a/{x}", "GET /a/{y}", true},     // the same requests
      {"GET /a/", "GET /a/{rest...}", true},  // the same requests
      {"GET /{x}/b", "GET /a/{y}", true},     // overlap, neither more specific
      {"/x", "GET /", true},                  // any method vs. any path
      {"GET /a/b", "GET /a/b", true},
      {"GET /a/{$}", "GET /a/", false},
      {"GET /a/{x}", "GET /a/b", false},
      {"GET /a/b", "POST /a/b", false},
      {"GET /a", "HEAD /a", false},
      {"GET /a/{x}", "GET /a/{x}/", false},
      {"/legacy/", "POST /legacy/new", false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.first) + " | " + p.second);
    ServeMux mux;
    // Outside any expectation: the first pattern is valid by itself, and an error here fails the
    // test instead of passing as the conflict.
    mux.handle(p.first, named("first"));
    if (p.conflict) {
      EXPECT_THROW(mux.handle(p.second, named("second")), Error);
    } else {
      EXPECT_NO_THROW(mux.handle(p.second, named("second")));
    }
  }
}

TEST(Mux, RefusesMalformedPatterns) {
  const char* patterns[] = {
      "",
      "GET",
      "GET a",
      "example.com/x",
      "GET /a/{x",
      "GET /a/x{y}",
      "GET /{$}/a",
      "GET /{a...}/b",
      "GET /{}/",
      "GET /{1x}",
      "GET /{a}/{a}",
      "GET /a//b",
      "GET /a/../b",
      "G@T /a",
  };
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    // A new mux for each pattern, so that a refusal can only come from the pattern itself and not
    // from a clash with an earlier one.
    ServeMux mux;
    EXPECT_THROW(mux.handle(p, named("x")), Error);
  }
  ServeMux mux;
  // The pattern is valid here; the empty handler alone has to be refused, at registration and not
  // at the first request.
  EXPECT_THROW(mux.handle("GET /x", Handler()), Error);
}

}  // namespace
}  // namespace pelkar
