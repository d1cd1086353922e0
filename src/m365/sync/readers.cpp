/*
 * Turns a missing or wrongly typed input into a plain empty answer (nullptr, false, an empty list
 * or a JSON null) and drops objects flagged m365Removed from an organisation's object list.
 */
#include "m365/sync/readers.h"

#include <nlohmann/json.hpp>

#include "model/sync.h"
#include "store/obj.h"

namespace pelkar {

const Json* memberObject(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  return v && v->is_object() ? v : nullptr;
}

bool memberTrue(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

JsonList listItems(const Json& list) {
  if (!list.is_array()) return {};
  return JsonList(list.begin(), list.end());
}

const Json& propOrNull(const Obj& o, std::string_view key) {
  // Static because the function returns a reference, which has to outlive the call when the key is
  // missing.
  static const Json kNull;
  auto it = o.P.find(key);
  return it == o.P.end() ? kNull : it->second;
}

std::vector<const Obj*> deliveredObjects(const Tx& tx, std::string_view cls, std::string_view org) {
  std::vector<const Obj*> out = orgObjects(tx, cls, org);
  std::erase_if(out, [](const Obj* o) { return o->B("m365Removed"); });
  return out;
}

}  // namespace pelkar
