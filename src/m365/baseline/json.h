#pragma once
// Readers of the decoded tenant answers the baseline evaluation judges. Keys match exactly,
// as a map look-up would; a null member counts as missing, and a value of another type than
// the one asked for counts as missing too, so a strange answer reads as "not set".

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/msgraph.h"
#include "m365/sync/readers.h"

namespace pelkar::bl {

inline const Json* at(const Json* o, std::string_view key) {
  if (!o || !o->is_object()) return nullptr;
  auto it = o->find(key);
  if (it == o->end() || it->is_null()) return nullptr;
  return &*it;
}
inline const Json* at(const Json& o, std::string_view key) {
  return at(&o, key);
}
// The member when it is an object.
inline const Json* obj(const Json* o, std::string_view key) {
  return o ? exactObject(*o, key) : nullptr;
}
inline const Json* obj(const Json& o, std::string_view key) {
  return obj(&o, key);
}
// The member when it is a list.
inline const Json* list(const Json* o, std::string_view key) {
  const Json* v = at(o, key);
  return v && v->is_array() ? v : nullptr;
}
inline const Json* list(const Json& o, std::string_view key) {
  return list(&o, key);
}
// Only the JSON true counts as set.
inline bool flag(const Json* o, std::string_view key) {
  return o && exactTrue(*o, key);
}
inline bool flag(const Json& o, std::string_view key) {
  return flag(&o, key);
}
inline std::string text(const Json* o, std::string_view key) {
  return at(o, key) ? js(o, key) : std::string();
}
inline std::string text(const Json& o, std::string_view key) {
  return text(&o, key);
}
inline double num(const Json* o, std::string_view key) {
  return at(o, key) ? jf(o, key) : 0;
}
inline double num(const Json& o, std::string_view key) {
  return num(&o, key);
}
// A number cut toward zero; beyond the range of whole numbers the nearest end of it.
inline int64_t whole(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace pelkar::bl
