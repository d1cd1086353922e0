#pragma once
// Small readers the customer views share (m365/views/views.h): the profile checks of the
// changing routes and the fields of a request body.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "server/objects_api.h"
#include "server/perm.h"

namespace pelkar {

// The live views' limits; each stays inside the server's 120 s write time-out.
inline constexpr auto kIdentityLimit = std::chrono::seconds(40);
inline constexpr auto kMailLimit = std::chrono::seconds(45);
inline constexpr auto kArchiveLimit = std::chrono::seconds(60);
inline constexpr auto kActionLimit = std::chrono::seconds(30);
inline constexpr auto kBackupLimit = std::chrono::seconds(40);

// 403 unless the caller holds "admin" or one of `profiles`.
inline void requireProfile(const Perm& p, std::initializer_list<std::string_view> profiles) {
  if (p.Profiles.contains("admin")) return;
  for (std::string_view n : profiles) {
    if (p.Profiles.contains(n)) return;
  }
  throw ApiError(403, std::string(kForbidden));
}

// A body member as text (keys matched ignoring case); "" for anything but a text.
inline std::string bodyTextOrEmpty(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace pelkar
