#pragma once
// The compliance frameworks every customer is measured against, in the order that scores,
// selection lists, exports and the navigation tree follow.
//
// The list is a start-up table (base/tables.h): the six frameworks of the static table come
// first, the extension steps then append "cism365" and "tom", in that order. Afterwards it is
// final and every thread reads it without a lock. Reading it before the start-up step finds
// an empty list.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {

struct Framework {
  std::string ID;
  std::string Name;
  std::string Note;
};

// Unlike every other compliance record, a framework row is written with capitalised keys:
// "ID", "Name", "Note".
void to_json(nlohmann::json& j, const Framework& f);

const std::vector<Framework>& frameworks();
// Framework id to its Name; an id not in the list is absent.
const std::map<std::string, std::string, std::less<>>& frameworkName();
// The Name of one framework; "" for an id not in the list.
std::string frameworkNameOf(std::string_view id);

// The table steps, each called once by the start-up step and by nothing else: the six static
// frameworks, then "cism365" (by the CIS Microsoft 365 step, compliance/catalog.h), then
// "tom".
void buildFrameworks();
void appendCISM365Framework();
void appendTOMFramework();

}  // namespace pelkar
