#pragma once
// The request router, with the pattern rules of Go 1.22's ServeMux (host-less patterns):
//
//   "[METHOD ]/path/{name}/{rest...}"
//
// "{name}" matches one path segment, "{name...}" the rest of the path, a trailing "/" a
// whole subtree and "{$}" only the path ending there. "GET" also serves "HEAD"; a pattern
// without a method serves every method. When several patterns match, the most specific one
// (the one matching a strict subset of the other's requests) wins. A path that only
// patterns of other methods match is answered 405 with "Allow"; anything else unmatched
// 404. Unclean request paths ("/a//b", "/a/../b") are redirected to their cleaned form, and
// "/x" is redirected to "/x/" when only the subtree "/x/" would serve it.
//
// Register every pattern before serving; after that `serve` may run on many threads at
// once. A mux is not copyable; share it through a pointer.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http/http.h"

namespace pelkar {

// One pattern's test of a request on its own, without the rest of its mux: whether a method
// and path fall under the pattern (not whether the mux would choose it among others). The
// server asks it before a handler runs, for routes whose handlers it has seen wait
// (ResponseWriter::routed).
class RouteTest {
 public:
  // Throws Error for a malformed pattern, as ServeMux::handle does.
  explicit RouteTest(std::string_view pattern);
  ~RouteTest();
  RouteTest(RouteTest&&) noexcept;
  RouteTest& operator=(RouteTest&&) noexcept;

  const std::string& pattern() const;
  // `path`: the request's path as sent, still escaped, without the query.
  bool matches(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Throws Error for a malformed pattern and for one that conflicts with a registered
  // pattern (both match some request and neither is more specific).
  void handle(std::string_view pattern, Handler handler);

  // Dispatches one request; the handler finds the wildcard values in r.pathValue(), the
  // writer the pattern that matched in ResponseWriter::routed.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  struct Pattern;
  // With `values`, also the wildcard values of the pattern that matched.
  const Pattern* match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* values = nullptr) const;
  std::vector<std::string> allowedMethods(std::string_view path) const;

  std::vector<std::unique_ptr<Pattern>> patterns_;
  // The patterns by their first segment when it is literal, within that by their second
  // when it is literal too, and those that begin with a wildcard: a request is matched
  // against the few that can match its first two segments, not against every pattern of a
  // large subtree such as "/api/".
  struct ByFirst {
    std::unordered_map<std::string, std::vector<const Pattern*>> bySecond;
    std::vector<const Pattern*> rest;  // one segment only, or a wildcard second
  };
  std::unordered_map<std::string, ByFirst> byFirst_;
  std::vector<const Pattern*> wildFirst_;
};

}  // namespace pelkar
