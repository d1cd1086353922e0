/*
 * Routes HTTP requests to handlers by method and path pattern. handle() parses each pattern into
 * segments, compares it with those already registered and refuses one that would leave a request
 * without a unique best match. It then files the pattern under its leading literal segments.
 * serve() cleans the request path, has match() cut it once into a SplitPath and try the candidates
 * of that index, then calls the most specific handler or answers with a redirect, 404 or 405.
 * RouteTest applies the same parsing and matching to a single pattern without a mux.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "base/error.h"

namespace pelkar {

namespace {

// One element of a pattern's path. A literal "/" stands for "{$}" (the trailing slash);
// a multi segment without a name is the trailing "/" of a subtree pattern.
struct Segment {
  // The unescaped text of a literal, or the name of a wildcard.
  std::string s;
  bool wild = false;
  // Set together with wild, so code that tests only wild also catches multi segments.
  bool multi = false;
};

// How the requests matched by a first pattern relate to those matched by a second: moreGeneral
// means the first takes all of the second's and others besides; overlaps means each also takes
// some that the other does not.
enum class Rel { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Rel inverse(Rel r) {
  switch (r) {
    case Rel::moreGeneral:
      return Rel::moreSpecific;
    case Rel::moreSpecific:
      return Rel::moreGeneral;
    default:
      return r;
  }
}

// Joins the relations of two independent parts, such as two segments or method and path. One
// disjoint part makes the whole disjoint, while opposite directions give overlaps: "/{x}/b"
// against "/a/{y}" is moreGeneral, then moreSpecific, so neither pattern wins for "/a/b".
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::equivalent:
      return r2;
    case Rel::disjoint:
      return Rel::disjoint;
    case Rel::overlaps:
      return r2 == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::moreGeneral:
    case Rel::moreSpecific:
      if (r2 == Rel::equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::overlaps;
      return r2;
  }
  return Rel::disjoint;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(i > 0 && digit)) return false;
  }
  return true;
}

// An invalid escape is kept as literal text, so cutting a path or pattern does not fail on it.
std::string unescapeOrKeep(std::string_view s) {
  auto u = pathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// A cleaned, still escaped request path cut into its unescaped segments once, so that
// matching it against every pattern allocates nothing; the segments of a usual path are
// held in place, not on the heap. A trailing slash is the segment "/"; offsets[i] is where
// the "/" before segment i stands, which a multi wildcard needs.
struct SplitPath {
  // A view, not a copy: the string passed in must outlive this object.
  std::string_view path;
  boost::container::small_vector<std::string, 8> segs;
  boost::container::small_vector<size_t, 8> offsets;

  explicit SplitPath(std::string_view p) : path(p) {
    size_t pos = 0;
    while (pos < p.size()) {
      offsets.push_back(pos);
      // A last "/" with nothing after it becomes a segment of its own: "/a/b/" gives "a", "b", "/"
      // with offsets 0, 2, 4, and "/" alone gives one segment. An empty path gives none.
      if (pos + 1 == p.size()) {
        segs.emplace_back("/");
        break;
      }
      size_t next = p.find('/', pos + 1);
      if (next == std::string_view::npos) next = p.size();
      // Unescaping comes after the cut, so an escaped slash does not split: "/a%2Fb" is the one
      // segment "a/b".
      segs.push_back(unescapeOrKeep(p.substr(pos + 1, next - pos - 1)));
      pos = next;
    }
  }
};

// A parsed pattern.
struct Route {
  std::string str;
  std::string method;
  std::vector<Segment> segments;

  bool lastMulti() const { return !segments.empty() && segments.back().multi; }

  bool methodMatches(std::string_view m) const {
    // A GET pattern also answers HEAD; compareMethods and allowedMethods follow the same rule and
    // must change with it.
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Collects the named wildcard values when asked.
  bool matchPath(const SplitPath& p,
                 std::vector<std::pair<std::string, std::string>>* values) const {
    size_t i = 0;
    for (const Segment& seg : segments) {
      if (seg.multi) {
        // A multi needs at least the slash before it: "/a/" matches "/a/" and "/a/b" but not "/a".
        if (i >= p.segs.size()) return false;
        if (values && !seg.s.empty()) {
          // Takes the rest from the escaped path and unescapes it as a whole. For
          // "/files/{rest...}" and "/files/a/b", offsets[1] is 6, so the value starts at 7 and is
          // "a/b"; for "/files/" it is empty.
          values->emplace_back(seg.s, unescapeOrKeep(p.path.substr(p.offsets[i] + 1)));
        }
        return true;
      }
      if (i >= p.segs.size()) return false;
      const std::string& s = p.segs[i++];
      if (seg.wild) {
        if (s == "/") return false;  // a single wildcard never matches the trailing slash
        if (values) values->emplace_back(seg.s, s);
      } else if (seg.s != s) {
        return false;
      }
    }
    // Without a multi, segments left over in the request mean no match.
    return i == p.segs.size();
  }

  // Whether the match of `path` uses no part of a trailing multi wildcard, which decides
  // between serving a subtree pattern and redirecting to it.
  bool exactMatch(std::string_view path) const {
    if (!lastMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // Each segment of the pattern stands for one slash when the multi takes nothing: "/a/" has two
    // segments, which fits "/a/" with two slashes but not "/a/b/" with three.
    return segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

Rel compareMethods(const Route& p1, const Route& p2) {
  if (p1.method == p2.method) return Rel::equivalent;
  if (p1.method.empty()) return Rel::moreGeneral;
  if (p2.method.empty()) return Rel::moreSpecific;
  // GET covers HEAD, so "GET /x" and "HEAD /x" may both be registered, and the HEAD pattern wins
  // for HEAD requests.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::moreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::moreSpecific;
  return Rel::disjoint;
}

Rel compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::equivalent;
  if (s1.multi) return Rel::moreGeneral;
  if (s2.multi) return Rel::moreSpecific;
  if (s1.wild && s2.wild) return Rel::equivalent;
  // A single wildcard refuses the trailing slash in matchPath, so "/{x}" and "/{$}" share no
  // request and do not conflict.
  if (s1.wild) return s2.s == "/" ? Rel::disjoint : Rel::moreGeneral;
  if (s2.wild) return s1.s == "/" ? Rel::disjoint : Rel::moreSpecific;
  return s1.s == s2.s ? Rel::equivalent : Rel::disjoint;
}

Rel comparePaths(const Route& p1, const Route& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  if (a.size() != b.size() && !p1.lastMulti() && !p2.lastMulti()) return Rel::disjoint;
  Rel rel = Rel::equivalent;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Rel::disjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // The shorter pattern can only share requests with the longer one through its multi.
  if (a.size() < b.size() && p1.lastMulti()) return combine(rel, Rel::moreGeneral);
  if (b.size() < a.size() && p2.lastMulti()) return combine(rel, Rel::moreSpecific);
  // The shorter pattern has no multi to reach further: "/a" and "/a/" are disjoint, although their
  // common segment is equal.
  return Rel::disjoint;
}

Rel compare(const Route& p1, const Route& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::disjoint) return m;
  // Method and path can pull in opposite directions: "GET /" against "/a" has the narrower method
  // but the wider path, which gives overlaps, and handle() refuses the pair.
  return combine(m, comparePaths(p1, p2));
}

// A returned Route has at least one segment, because the path must start with "/" and each pass of
// the loop adds a segment or throws. The callers rely on this when they use segments.front().
Route parsePattern(std::string_view s) {
  auto fail = [&](std::string_view why) -> Error {
    return Error(fmt::format("ungültiges Muster {:?}: {}", s, why));
  };
  if (s.empty()) throw fail("leer");
  Route route;
  Route* p = &route;
  p->str = std::string(s);
  std::string_view rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p->method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    // When only blanks follow the method, the search gives npos; the min then empties rest, and
    // the check for a missing path reports it.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (p->method.empty() || !std::all_of(p->method.begin(), p->method.end(), isTokenChar)) {
      throw fail(fmt::format("ungültige Methode {:?}", p->method));
    }
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw fail("der Pfad fehlt oder beginnt nicht mit \"/\"");
  if (slash != 0) throw fail("Muster mit Hostnamen werden nicht unterstützt");
  // serve() redirects an unclean path before it runs a handler, so such a pattern would never be
  // served.
  if (!p->method.empty() && p->method != "CONNECT" && !isCleanRequestPath(rest)) {
    throw fail("ein nicht bereinigter Pfad kann nie passen");
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    if (rest.empty()) {
      p->segments.push_back({"", true, true});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segments.push_back({unescapeOrKeep(seg), false, false});
      continue;
    }
    if (brace != 0) throw fail("ein Platzhalter muss das ganze Segment sein");
    if (seg.back() != '}') throw fail("ein Platzhalter muss mit \"}\" enden");
    // The segment starts with "{" and ends with "}", so it has at least two characters and the
    // length cannot wrap around.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) throw fail("{$} steht nicht am Ende");
      p->segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) throw fail("ein {...}-Platzhalter steht nicht am Ende");
    // Refuses "{}" and also "{...}", whose name is empty once the dots are cut; an unnamed multi
    // is written as a trailing "/".
    if (name.empty()) throw fail("leerer Platzhalter");
    if (!validWildcardName(name)) throw fail(fmt::format("ungültiger Platzhaltername {:?}", name));
    // A repeated name would make matchPath collect two values under it.
    if (!names.insert(std::string(name)).second) {
      throw fail(fmt::format("doppelter Platzhaltername {:?}", name));
    }
    p->segments.push_back({std::string(name), true, multi});
  }
  return route;
}

}  // namespace

struct ServeMux::Pattern : Route {
  Handler handler;
};

struct RouteTest::Impl {
  Route route;
};

RouteTest::RouteTest(std::string_view pattern)
    : impl_(std::make_unique<Impl>(Impl{parsePattern(pattern)})) {}
RouteTest::~RouteTest() = default;
// A moved-from RouteTest has no impl_; pattern() and matches() must not be called on it until it
// is assigned again.
RouteTest::RouteTest(RouteTest&&) noexcept = default;
RouteTest& RouteTest::operator=(RouteTest&&) noexcept = default;

const std::string& RouteTest::pattern() const {
  return impl_->route.str;
}

bool RouteTest::matches(std::string_view method, std::string_view path) const {
  const Route& r = impl_->route;
  if (!r.methodMatches(method)) return false;
  // Most paths differ from the pattern in their first segment already, which is told
  // without cutting the path into segments.
  if (const Segment& first = r.segments.front(); !first.wild && first.s != "/") {
    // The min keeps substr from throwing on an empty path. "{$}" skips this shortcut because its
    // "/" is the slash removed here. The check of the next character keeps "/apix" from passing
    // for "api".
    const std::string_view rest = path.substr(std::min<size_t>(1, path.size()));
    if (!rest.starts_with(first.s) ||
        (rest.size() > first.s.size() && rest[first.s.size()] != '/')) {
      return false;
    }
  }
  return r.matchPath(SplitPath(path), nullptr);
}

ServeMux::ServeMux() = default;
// Defined here, where Pattern is a complete type, as destroying the owned patterns requires.
ServeMux::~ServeMux() = default;

// All checks come before the first change, so a refused pattern leaves the mux as it was. Nothing
// is locked, so registration must not run while another thread is in serve().
void ServeMux::handle(std::string_view pattern, Handler handler) {
  auto p = std::make_unique<Pattern>();
  static_cast<Route&>(*p) = parsePattern(pattern);
  if (!handler) throw Error(fmt::format("Muster {:?}: kein Handler", pattern));
  for (const auto& q : patterns_) {
    Rel rel = compare(*p, *q);
    if (rel == Rel::equivalent || rel == Rel::overlaps) {
      throw Error(fmt::format("Muster {:?} kollidiert mit dem Muster {:?}", p->str, q->str));
    }
  }
  p->handler = std::move(handler);
  // The index holds plain pointers into objects that patterns_ owns; they stay valid when that
  // vector grows. "/a/b" goes to bySecond, "/a" and "/a/{x}" to rest, "/{x}" and "/" to
  // wildFirst_. match() must look in the same places.
  const Segment& first = p->segments.front();
  if (first.wild) {
    wildFirst_.push_back(p.get());
  } else if (ByFirst& level = byFirst_[first.s]; p->segments.size() >= 2 && !p->segments[1].wild) {
    level.bySecond[p->segments[1].s].push_back(p.get());
  } else {
    level.rest.push_back(p.get());
  }
  patterns_.push_back(std::move(p));
}

const ServeMux::Pattern* ServeMux::match(
    std::string_view method, std::string_view path,
    std::vector<std::pair<std::string, std::string>>* values) const {
  // Registration rules out conflicts, so the patterns matching one request are ordered by
  // specificity and the most specific one is unique.
  SplitPath split(path);
  const Pattern* best = nullptr;
  auto consider = [&](const Pattern* p) {
    // Passes no values here, since a match that fails halfway would leave some behind; they are
    // collected below for the winner alone.
    if (!p->methodMatches(method) || !p->matchPath(split, nullptr)) return;
    if (!best || compare(*p, *best) == Rel::moreSpecific) best = p;
  };
  if (!split.segs.empty()) {
    if (auto it = byFirst_.find(split.segs.front()); it != byFirst_.end()) {
      const ByFirst& level = it->second;
      if (split.segs.size() >= 2) {
        if (auto second = level.bySecond.find(split.segs[1]); second != level.bySecond.end()) {
          for (const Pattern* p : second->second) consider(p);
        }
      }
      for (const Pattern* p : level.rest) consider(p);
    }
  }
  for (const Pattern* p : wildFirst_) consider(p);
  if (best && values) best->matchPath(split, values);
  return best;
}

std::vector<std::string> ServeMux::allowedMethods(std::string_view path) const {
  std::set<std::string> methods;
  SplitPath split(path);
  // Also tries the path with a slash added, so that POST "/a" with only "GET /a/" registered gets
  // a 405 with "GET, HEAD" and not a 404.
  bool addSlash = path.empty() || path.back() != '/';
  std::string slashed = addSlash ? std::string(path) + "/" : std::string();
  SplitPath withSlash(slashed);
  for (const auto& p : patterns_) {
    if (p->method.empty()) continue;
    if (p->matchPath(split, nullptr) || (addSlash && p->matchPath(withSlash, nullptr))) {
      methods.insert(p->method);
    }
  }
  if (methods.count("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  if (r.target() == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  // Nearly every path arrives clean and is matched as it stands.
  const std::string& escaped = r.rawPath();
  const bool clean = isCleanRequestPath(escaped);
  const std::string cleaned = clean ? std::string() : cleanRequestPath(escaped);
  const std::string_view path = clean ? std::string_view(escaped) : std::string_view(cleaned);
  auto query = [&r] { return r.rawQuery().empty() ? std::string() : "?" + r.rawQuery(); };
  std::vector<std::pair<std::string, std::string>> values;
  const Pattern* p = match(r.method(), path, &values);
  // With "/" and "/a/" registered, "/a" matches "/" but not exactly, so "/a/" is tried and the
  // client is redirected there. A registered "/a" is exact and is served directly.
  if ((!p || !p->exactMatch(path)) && path.back() != '/') {
    std::string withSlash = std::string(path) + "/";
    const Pattern* p2 = match(r.method(), withSlash);
    if (p2 && p2->exactMatch(withSlash)) {
      // Built from the cleaned path, so a path that is both unclean and lacks the slash needs one
      // redirect, not two. The query is carried along.
      redirect(w, r, withSlash + query(), 301);
      return;
    }
  }
  // Comes before the 404 and 405 answers, so an unclean path is redirected even when no pattern
  // matches it.
  if (!clean) {
    redirect(w, r, cleaned + query(), 301);
    return;
  }
  if (!p) {
    auto allowed = allowedMethods(path);
    if (allowed.empty()) {
      notFound(w);
      return;
    }
    // Must be set before httpError, which writes the answer and thereby fixes the headers.
    w.header().set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    httpError(w, statusText(405), 405);
    return;
  }
  for (auto& [name, value] : values) r.setPathValue(name, std::move(value));
  // The text belongs to the registered pattern, not to this call's locals, so it stays valid while
  // the handler runs.
  w.routed(p->str);
  p->handler(w, r);
}

}  // namespace pelkar
