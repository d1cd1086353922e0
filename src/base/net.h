#pragma once
// Network addresses written as text, split and joined the way Go's net package does it, so
// that listen addresses, peer addresses and links all agree on one reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

// net.SplitHostPort: "host:port", "[v6]:port" or ":port" into host and port, brackets
// removed ("[::1]:80" gives "::1" and "80"). The port is not checked: it may be empty
// ("host:") or a service name. Throws Error (German message naming the address) when the
// port is missing, a bare host has more than one colon or a bracket is out of place.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);

// Whether a listen address binds this machine alone: its host is "localhost", "::1" or an
// address of 127.0.0.0/8. False for every interface (":8080", "0.0.0.0:…") and for an address
// that does not split.
bool loopbackListen(std::string_view listen);

// Whether an address is this machine's own: 127.0.0.0/8 or ::1 (an IPv4-mapped 127 address
// arrives from `parseIP` as its four bytes).
bool isLoopbackIP(const std::vector<uint8_t>& ip);
// The same for a host as written: "localhost" in any case, or a loopback address in any of
// its spellings. A name is never resolved, so "127.example.com" is not one.
bool isLoopbackHost(std::string_view host);

// The host part of a peer address ("[::1]:80" gives "::1"); the whole text when it has no port
// part, so that an address that arrives without one is still recorded.
std::string hostOfAddress(std::string_view addr);

// net.JoinHostPort: "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// An IP network: 4 address bytes for IPv4, 16 for IPv6, the prefix length.
struct IPNet {
  std::vector<uint8_t> addr;
  int bits = 0;
  bool contains(const std::vector<uint8_t>& ip) const;
};

// An address as its 4 or 16 bytes; an IPv4-mapped IPv6 address as its 4 IPv4 bytes, so that
// it falls into the IPv4 networks. Nothing when it does not parse.
std::optional<std::vector<uint8_t>> parseIP(std::string_view text);
// "address/bits" with the host bits cleared; nothing when it does not parse.
std::optional<IPNet> parseCIDR(std::string_view text);

// An allow-list text: entries split at ",", ";" and " " (not at tabs or line breaks), empty
// ones dropped; an entry without "/" is one address ("/32", or "/128" when it holds ":").
// The networks in the order given, host bits cleared; "" or blanks give none. Throws Error
// `ungültiges Netz "…"` naming the first entry that does not parse, with its suffix.
std::vector<IPNet> parseCIDRs(std::string_view text);

}  // namespace pelkar
