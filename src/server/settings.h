#pragma once
// The settings an administrator reads and changes at run time: the 51 keys, each with its
// kind and its own checks, and which of them are write-only secrets. The routes that read
// and change them are admin/settings.h; the mail import checks its values here too.
// Stateless and read-only after the first call; safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelkar {

// "json": any value as decoded; "s": a text, trimmed; "i": a number.
enum class SettingKind { json, s, i };

// The editable keys with their kinds, in a fixed order; built once, read-only after.
const std::vector<std::pair<std::string_view, SettingKind>>& settingKeys();

// The largest "heartbeatInterval" (seconds: a day) and "heartbeatMissed" accepted; beyond
// them no agent is watched any more, and their product would leave the range of the clock.
inline constexpr int64_t kHeartbeatIntervalMax = 86400;
inline constexpr int64_t kHeartbeatMissedMax = 1000;

inline constexpr std::string_view kSecretMask = "********";
// Whether a key is one of the write-only secrets.
bool secretSetting(std::string_view key);

// The converted value a request gives for `key`, or nothing when it is to be skipped (the
// mask sent back for a secret). Throws ApiError 400 with the key's message. `callerIP` is
// the request's client address, for the network self-test.
std::optional<Json> convertSetting(std::string_view key, SettingKind kind, const Json& value,
                                   std::string_view callerIP);

}  // namespace pelkar
