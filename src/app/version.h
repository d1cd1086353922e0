#pragma once
// The program's display name, version and build platform, as `pelkar version` prints them.

namespace pelkar {

inline constexpr const char* kProductName = "Pelkar";
inline constexpr const char* kVersion = "2.3.0";
inline constexpr const char* kPlatform = "linux/amd64";

}  // namespace pelkar
