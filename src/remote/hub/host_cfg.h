#pragma once
// The host program's options and its configuration file "host.cfg" (written by the Windows
// Intune script): plain text readers with no state, shared by the program and its fuzz target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// A decimal integer with an optional sign, the whole text and nothing else; nothing when it is
// no such number or leaves the 64-bit range.
std::optional<int64_t> hostAtoi(std::string_view s);

// What the host program runs with, from its options and then its configuration file.
struct rfbHostArgs {
  std::string config;
  int64_t port = 5900;
  std::string allow, password;
  bool consent = false;
};

// The options after the role word: each word loses all its leading "-" and must then name an
// option exactly ("config", "port", "allow", "password" take the next word; "consent" is a
// flag). "--port=1" and unknown words are passed over.
rfbHostArgs hostArgs(const std::vector<std::string>& words);

// Applies the lines of host.cfg: each trimmed line is cut at its first "=", the key compared
// exactly ("port", "allow", "consent", "password"), the value taken as it stands; other lines
// are ignored and a later line wins. Never throws.
void applyHostCfg(std::string_view text, rfbHostArgs& a);

}  // namespace pelkar
