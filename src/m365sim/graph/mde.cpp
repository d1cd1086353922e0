// The read-only Defender for Endpoint API: machines, their recommendations and software,
// alerts and the vulnerability export.

#include "base/msgraph.h"
#include "m365sim/core/routing.h"

namespace pelkar {

namespace {

// A missing key becomes a JSON null, so the answer still carries the field.
Json stored(const Json& entity, std::string_view key) {
  const auto it = entity.find(key);
  return it == entity.end() ? Json() : *it;
}

// A null pointer stands for a machine without an entry; both callers then answer with an empty
// list and not with an error.
const simList* recommendations(const simTenant& t, const std::string& machine) {
  const auto it = t.Recs.find(machine);
  return it == t.Recs.end() ? nullptr : &it->second;
}

}  // namespace

// Each branch sends its answer and returns, so only a path that matches none of them reaches the
// 404 at the end.
void msSim::mde(ResponseWriter& w, Request&, simTenant& t, const std::string& path) {
  const simSegments segs = simSplitPath(path);
  Json list = Json::array();
  if (segs.size() == 2 && segs[0] == "machines" && segs[1] == "SoftwareVulnerabilitiesByMachine") {
    for (Json& row : mdeSoftwareVulns(t)) list.push_back(std::move(row));
    return simValueList(w, std::move(list));
  }
  if (segs.size() == 1 && segs[0] == "machines") {
    for (const Json& m : t.Machines) list.push_back(publicCopy(m));
    return simValueList(w, std::move(list));
  }
  // A machine id is never looked up: an unknown one simply has no recommendations.
  if (segs.size() == 3 && segs[0] == "machines" && segs[2] == "recommendations") {
    if (const simList* recs = recommendations(t, segs[1])) {
      for (const Json& rec : *recs) {
        Json copy = publicCopy(rec);
        // "_installed" is one of the simulator's own keys, so it is read from the stored entry,
        // not from the public copy.
        copy["relatedComponent"] = stored(rec, "_installed");
        list.push_back(std::move(copy));
      }
    }
    return simValueList(w, std::move(list));
  }
  if (segs.size() == 3 && segs[0] == "machines" && segs[2] == "software") {
    if (const simList* recs = recommendations(t, segs[1])) {
      for (const Json& rec : *recs) {
        // The software list is derived from the recommendations: a product with two of them
        // appears twice, and one with none is missing.
        list.push_back(Json{{"id", stored(rec, "id")},
                            {"name", stored(rec, "productName")},
                            {"vendor", stored(rec, "vendor")},
                            {"installedVersion", stored(rec, "_installed")}});
      }
    }
    return simValueList(w, std::move(list));
  }
  // Only the first segment is tested, so alerts/123 also returns the whole list.
  if (segs[0] == "alerts") {
    for (const Json& a : t.MdeAlerts) list.push_back(publicCopy(a));
    return simValueList(w, std::move(list));
  }
  simError(w, 404, "ResourceNotFound", "Nicht simuliert: " + path);
}

}  // namespace pelkar
