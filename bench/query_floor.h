#pragma once
// The reference of the benches' 50-row query ("status" in Open, InProgress, "priority" at
// most 4, "title" contains "drucker", newest first): the same decisions written out by hand over
// Obj's readers, the floor of the filter language's price.

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/store.h"

namespace pelkar {

inline std::vector<const Obj*> printerIncidentsByHand(const Tx& tx) {
  std::vector<const Obj*> found;
  for (const auto& [id, o] : tx.D().Objects) {
    if (o.Deleted || o.Class != "Incident") continue;
    const std::string st = o.S("status");
    if (st != "Open" && st != "InProgress") continue;
    if (o.I("priority") > 4) continue;
    if (toLower(o.S("title")).find("drucker") == std::string::npos) continue;
    found.push_back(&o);
  }
  std::sort(found.begin(), found.end(),
            [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  return found;
}

}  // namespace pelkar
