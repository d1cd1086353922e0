#pragma once
// Which client addresses the server answers: the private, loopback, link-local and
// carrier-grade NAT networks always, and whatever the setting "allowedNetworks" adds —
// entries split at comma, semicolon, blank and line feed: "privat" (adds nothing), "all",
// "alle" or "0.0.0.0/0" (everyone), a network in CIDR notation, or a single address.
//
// Threads: compile and allowed may run from any number of request threads; one lock
// guards the compiled list.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace pelkar {

inline constexpr std::string_view kDefaultNetSpec = "privat";
inline constexpr std::string_view kPrivateNets[] = {
    "127.0.0.0/8",   "::1/128",        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
    "100.64.0.0/10", "169.254.0.0/16", "fe80::/10",  "fc00::/7",
};

// "" when every entry of `spec` is valid, else "ungültige Adresse: x" or "ungültiges Netz: x"
// for the first invalid one, as written.
std::string validNetSpec(std::string_view spec);

class NetGuard {
 public:
  // Rebuilds the list from `spec` unless it is the one compiled last. Entries that do not
  // parse are skipped: a broken setting never locks out the private networks.
  void compile(std::string_view spec);
  // Whether the address may connect; an address that does not parse may not.
  bool allowed(std::string_view address);
  // Whether the compiled list admits every address ("all", "alle", "0.0.0.0/0", "::/0").
  bool admitsEveryone();

 private:
  std::mutex mu_;
  bool compiled_ = false;
  std::string spec_;
  bool all_ = false;
  std::vector<IPNet> nets_;
};

}  // namespace pelkar
