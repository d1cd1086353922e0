#pragma once
// Selection lists: the values of every "enum" field. An object stores an item's id, never its
// label; labels are looked up only for display. The database keeps the lists as JSON records;
// the defaults here are what the start-up seeding copies into it where a list is missing.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

// One entry of a list; lists may nest to any depth (the defaults are flat).
struct ListItem {
  std::string id;
  std::string label;
  std::vector<ListItem> children;
  bool system = false;  // a save may not remove it

  // {"id","label"[,"children"][,"system"]}: "children" only when not empty, "system" only
  // when set.
  void writeJson(JsonWriter& w) const;
  // Reads a stored record as encoding/json would: keys matched regardless of case, missing
  // keys and null values left at their defaults. Throws Error on a record of the wrong shape.
  static ListItem fromJson(const Json& v);
};

struct List {
  std::string id;  // compared exactly
  std::string label;
  std::string desc;
  std::vector<ListItem> items;
  bool locked = false;  // a save may only rename the top-level items

  // {"id","label"[,"desc"],"items"[,"locked"]}: "desc" only when not empty, "locked" only
  // when set.
  void writeJson(JsonWriter& w) const;
  static List fromJson(const Json& v);
};

// The items of "KnowledgeCategory" that the help library's topics use, in the list's order,
// joined by commas as an "in" criterion takes them.
inline constexpr std::string_view kHelpCategories =
    "kc.win,kc.m365,kc.outlook,kc.teams,kc.word,kc.excel,kc.onedrive,kc.sharepoint,kc.security";

// The 66 default lists in their fixed order, built anew on every call: the caller owns the
// result and may change it without affecting any later call.
std::vector<List> defaultLists();

// The label of item `itemID` in the lists with id `listID`, searched in list order and within
// a list depth-first, an item before its children; an empty label does not count as found.
// Gives `itemID` itself when nothing is found. Never fails.
std::string listLabel(const std::vector<List>& lists, std::string_view listID,
                      std::string_view itemID);
// The same over the stored JSON array of list records; records of an unexpected shape are
// passed over.
std::string listLabel(const Json& lists, std::string_view listID, std::string_view itemID);

}  // namespace pelkar
