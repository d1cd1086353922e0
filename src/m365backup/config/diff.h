#pragma once
// Two services over the configuration snapshots: what changed between two of them (objects
// added, removed and changed per area, changed ones field by field), and one stored object
// made ready to be written back into the tenant, as a copy or over the object itself. Only
// the areas of mbRestorable can be written back; the others serve comparison and evidence.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class mbRepo;
struct mbSnapshot;

struct mbFieldDiff {
  std::string Path;
  std::string Old;  // "" when the path is missing on that side
  std::string New;
};
struct mbObjDiff {
  std::string ID;
  std::string Name;
  std::vector<mbFieldDiff> Fields;  // changed objects only; "fields" left out when empty
};
struct mbAreaDiff {
  std::string Key;
  std::string Group;
  std::string Title;
  std::vector<mbObjDiff> Added;  // each list written as null when empty
  std::vector<mbObjDiff> Removed;
  std::vector<mbObjDiff> Changed;
};
Json mbAreaDiffJSON(const mbAreaDiff& d);

struct mbConfigDiffResult {
  std::vector<mbAreaDiff> areas;
  std::map<std::string, int64_t> counts;  // "added", "removed", "changed"; empty when equal
};
// From the older to the newer snapshot. Areas that failed in either run are not compared,
// areas only in the older one not reported. Throws when a tree cannot be read; an object
// blob that cannot be read counts as null.
mbConfigDiffResult ConfigDiff(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& older,
                              const mbSnapshot& newer);

// Every leaf of `v` under its path ("a.b[0].c") as its JSON text; an empty object or list
// below the top as "{}" or "[]".
void mbFlatten(const std::string& prefix, const Json& v, std::map<std::string, std::string>& dest);

// How an area is written back.
struct mbRestoreSpec {
  std::string Create;  // Graph path of a new object; empty: no copy possible
  std::string Patch;   // with "{id}"; empty: cannot be overwritten
  bool Beta = false;
  std::vector<std::string> Strip;
  std::string Perm;  // the permission the write app needs
};
const std::map<std::string, mbRestoreSpec>& mbRestorable();

struct mbRestorePayloadResult {
  Json payload;
  std::string line;  // method, one blank, path from "v1.0/" or "beta/"
};
// The object prepared for writing in `mode` ("copy" or "overwrite"); a copy's name gets the
// local date of `now`. Throws with the refusal text.
mbRestorePayloadResult mbRestorePayload(std::string_view area, const Json& obj,
                                        std::string_view mode, const Time& now);

}  // namespace pelkar
