#pragma once
// What the decoders of the link messages share (agent, worker and browser links): a message is
// one JSON object, and a member of the wrong type refuses the whole message. Included only by
// the decoders' own files, which the fuzz targets build alone.

#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace pelkar {

inline std::optional<Json> decodeLinkObject(std::string_view text) {
  Json v;
  try {
    v = parseJson(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Reads every listed member that is there; false when one has another type.
template <typename T>
bool readMembers(const Json& obj, std::initializer_list<std::pair<std::string_view, T*>> l) {
  for (const auto& [k, out] : l) {
    if (!readMember(obj, k, *out)) return false;
  }
  return true;
}

}  // namespace pelkar
