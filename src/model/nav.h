#pragma once
// One node of the console's navigation tree. The database keeps the tree as a list of JSON
// records in the document's "nav"; this is their typed form, used where nodes are built
// (the default tree) or evaluated (views).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/criteria.h"

namespace pelkar {

struct NavNode {
  std::string ID;
  std::string Parent;  // empty for a workspace
  std::string Name;
  std::string Kind;  // "folder", "page" or "view"
  std::string Icon;
  std::string Class;
  std::vector<Criterion> Criteria;
  std::vector<std::string> Columns;
  std::string Sort;
  bool Desc = false;  // sort descending
  std::string Group;
  std::string Page;
  int64_t Order = 0;
  bool System = false;  // part of the default tree
  std::string Owner;    // user id of a personal node
  std::string Queue;

  // The keys in field order; every key after "kind" is left out while its field holds the
  // zero value.
  void writeJson(JsonWriter& w) const;
  Json toJson() const;
  // Reads a stored record as encoding/json would: keys matched regardless of case, missing
  // keys and null values left at their zero values. Throws Error on a record of the wrong
  // shape.
  static NavNode fromJson(const Json& v);
};

}  // namespace pelkar
