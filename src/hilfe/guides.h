#pragma once
// The administration guides: per navigation node of the Microsoft 365 and security
// workspaces, what a customer's tenant needs so that the node shows data, and each
// connected customer's state of it from the tenant sync's posture check.

#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelkar {

struct Perm;
class Tx;

// One how-to for an administrator. Several guides may share one posture key.
struct Guide {
  std::string Key;      // the posture item that tells whether the matter is in place
  std::string Title;    // card title and status column head
  std::string What;     // what to set up, with the recommended settings
  std::string Path;     // click path, segments joined by " › "
  std::string Perm;     // what the program's app registration needs for the data
  std::string License;  // left out of the JSON when empty
};

void to_json(Json& j, const Guide& g);

// Node id to its guides in order; built once by the start-up tables.
const std::map<std::string, std::vector<Guide>, std::less<>>& guideCatalog();
void buildGuideCatalog();

// The answer of GET /api/guides for node `node` and the optional customer `org`, as
// {"guides": [...], "rows": [...]}: the guides of the nearest catalogued node on the way
// up the stored tree, and one row per connected customer the caller may see.
Json collectGuides(const Tx& tx, const Perm& p, const std::string& node, const std::string& org);

}  // namespace pelkar
