#pragma once
// Network addresses written as text, split and joined the way Go's net package does it, so
// that listen addresses, peer addresses and links all agree on one reading.

#include <string>
#include <string_view>
#include <utility>

namespace pelkar {

// net.SplitHostPort: "host:port", "[v6]:port" or ":port" into host and port, brackets
// removed ("[::1]:80" gives "::1" and "80"). The port is not checked: it may be empty
// ("host:") or a service name. Throws Error (German message naming the address) when the
// port is missing, a bare host has more than one colon or a bracket is out of place.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);

// The host part of a peer address ("[::1]:80" gives "::1"); the whole text when it has no port
// part, so that an address that arrives without one is still recorded.
std::string hostOfAddress(std::string_view addr);

// net.JoinHostPort: "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace pelkar
