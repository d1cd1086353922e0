#pragma once
// The program's display name, version and build platform: the version line, the usage text,
// the server's start-up log and the build-stamp fallback all use them.

namespace pelkar {

inline constexpr const char* kProductName = "Pelkar";
inline constexpr const char* kVersion = "2.3.0";
inline constexpr const char* kPlatform = "linux/amd64";

}  // namespace pelkar
