/*
 * Splits request paths into segments and finds the one handler that answers a Graph request. The
 * area handlers are asked in their order until one returns true. Failing that, the first route
 * family whose leading segments match answers, and a path that fits neither gets the 400 answer.
 */
#include "m365sim/core/routing.h"

#include "base/msgraph.h"

namespace pelkar {

bool starts(const simSegments& segs, std::initializer_list<std::string_view> prefix) {
  if (segs.size() < prefix.size()) return false;
  size_t i = 0;
  for (std::string_view p : prefix) {
    if (segs[i++] != p) return false;
  }
  return true;
}

simSegments simSplitPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  simSegments out;
  for (;;) {
    const size_t slash = path.find('/');
    // On the last piece `slash` is npos, so substr takes the whole rest. Doubled slashes inside a
    // path keep an empty segment: "a//b" gives "a", "", "b".
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

simSegments simRawGraphSegments(const Request& r) {
  std::string_view p = r.rawPath();
  if (p.starts_with("/sim/")) p.remove_prefix(5);
  const size_t slash = p.find('/');
  p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  if (p.starts_with("/v1.0")) p.remove_prefix(5);
  if (p.starts_with("/beta")) p.remove_prefix(5);
  return simSplitPath(p);
}

void simNotSimulated(ResponseWriter& w, const Request& r, std::string_view path) {
  simError(w, 400, "BadRequest", "Nicht simuliert: " + r.method() + " " + std::string(path));
}

void msSim::graph(ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                  const Json& body) {
  const simSegments segs = simSplitPath(path);
  for (const simGraphAreaSlot& a : graphAreas()) {
    if (a.run && a.run(*this, w, r, t, segs, body)) return;
  }
  for (const simGraphFamily& f : graphFamilies()) {
    // Reading segs[0] needs no size check, because simSplitPath yields at least one segment even
    // for an empty path.
    if (segs[0] != f.first) continue;
    if (!f.second.empty() && (segs.size() < 2 || segs[1] != f.second)) continue;
    f.run(*this, w, r, t, path, segs, body);
    return;
  }
  simNotSimulated(w, r, path);
}

}  // namespace pelkar
