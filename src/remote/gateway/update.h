#pragma once
// The key that signed agent updates are checked against.

#include <string_view>

namespace pelkar {

class rgw;

inline constexpr std::string_view kBadUpdateKey =
    "öffentlicher Aktualisierungsschlüssel ungültig (Base64, 32 Byte)";

// Sets the update key from its text: empty means none; otherwise standard base64 of exactly
// 32 bytes, else Error(kBadUpdateKey) and the key stays as it was. Called at start-up.
void setUpdatePub(rgw& g, std::string_view b64);

}  // namespace pelkar
