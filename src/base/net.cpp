/*
 * Turns address text into pieces or bytes and back, without resolving any name. splitHostPort does
 * the textual split that loopbackListen and hostOfAddress build on; they turn its Error into false
 * or the unsplit text. parseIP yields the byte form that the loopback checks and the network
 * functions share. parseCIDRs cuts a list into entries for parseCIDR, and IPNet::contains then
 * compares addresses with the result.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {

std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("ungültige Adresse {:?}: {}", hostport, why));
  };
  // The port always follows the last colon; the rest decides whether that reading holds.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) throw bad("der Port fehlt");
  std::string_view host;
  size_t openFrom = 0, closeFrom = 0;  // where a stray bracket would begin
  // front() needs a non-empty view; an empty text has no colon and has already been refused above.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) throw bad("\"]\" fehlt");
    // In "[::1]:80" the "]" is at 4 and the last colon at 5, so they fit. "[::1]" has its last
    // colon at 2 and lacks a port; "[::1]:80:90" has a colon at 5 but its last one at 8.
    if (end + 1 != colon) {
      if (end + 1 < hostport.size() && hostport[end + 1] == ':') throw bad("zu viele Doppelpunkte");
      throw bad("der Port fehlt");
    }
    host = hostport.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) throw bad("zu viele Doppelpunkte");
  }
  // For "[::1]:80" the searches start at 1 and 5, past the pair that belongs there; without a
  // leading bracket both cover the whole text.
  if (hostport.find('[', openFrom) != std::string_view::npos) throw bad("unerwartetes \"[\"");
  if (hostport.find(']', closeFrom) != std::string_view::npos) throw bad("unerwartetes \"]\"");
  return {std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, as splitHostPort returns it, because a second pair would
  // be added here.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isLoopbackIP(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static constexpr uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::equal(ip.begin(), ip.end(), kLoop6);
}

bool isLoopbackHost(std::string_view host) {
  if (toLower(host) == "localhost") return true;
  // Parsed, not matched by prefix: a name such as "127.example.com" can point anywhere.
  const std::optional<std::vector<uint8_t>> ip = parseIP(host);
  return ip && isLoopbackIP(*ip);
}

bool loopbackListen(std::string_view listen) {
  try {
    return isLoopbackHost(splitHostPort(listen).first);
  } catch (const Error&) {
    return false;
  }
}

std::string hostOfAddress(std::string_view addr) {
  try {
    return splitHostPort(addr).first;
  } catch (const Error&) {
    return std::string(addr);
  }
}

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return std::vector<uint8_t>(buf, buf + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(buf, buf + 12, kMapped)) return std::vector<uint8_t>(buf + 12, buf + 16);
  return std::vector<uint8_t>(buf, buf + 16);
}

std::optional<IPNet> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  std::optional<std::vector<uint8_t>> ip = parseIP(addr);
  if (!ip) return std::nullopt;
  // A mapped address written as IPv6 keeps its IPv6 prefix length.
  if (addr.find(':') != std::string_view::npos && ip->size() == 4) return std::nullopt;
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // from_chars stops at the first character that is no digit, so the test of `p` refuses "24x";
  // "-1" parses and falls to the range check, as does "33" for IPv4.
  if (len.empty() || len.size() > 3 || ec != std::errc() || p != len.data() + len.size() ||
      bits < 0 || bits > int(ip->size() * 8)) {
    return std::nullopt;
  }
  IPNet n{std::move(*ip), bits};
  for (size_t i = 0; i < n.addr.size(); ++i) {
    const int keep = std::clamp(bits - int(i * 8), 0, 8);
    n.addr[i] &= uint8_t(0xFF00 >> keep);
  }
  return n;
}

bool IPNet::contains(const std::vector<uint8_t>& ip) const {
  // The families never mix: an IPv4 address is not in any IPv6 network, not even "::/0".
  if (ip.size() != addr.size()) return false;
  for (size_t i = 0; i < addr.size(); ++i) {
    const int keep = std::clamp(bits - int(i * 8), 0, 8);
    const uint8_t mask = uint8_t(0xFF00 >> keep);
    // Only `ip` is masked, so `addr` must have its host bits cleared, as parseCIDR leaves it; a
    // network with a host bit set would match nothing.
    if ((ip[i] & mask) != addr[i]) return false;
  }
  return true;
}

std::vector<IPNet> parseCIDRs(std::string_view text) {
  std::vector<IPNet> out;
  size_t from = 0;
  // `from` equals the size for an empty text or after a trailing separator, which gives one empty
  // piece; after the last piece it is size + 1 and the loop ends.
  while (from <= text.size()) {
    size_t to = text.find_first_of(",; ", from);
    if (to == std::string_view::npos) to = text.size();
    std::string piece(text.substr(from, to - from));
    from = to + 1;
    if (piece.empty()) continue;
    if (piece.find('/') == std::string::npos) {
      piece += piece.find(':') == std::string::npos ? "/32" : "/128";
    }
    std::optional<IPNet> n = parseCIDR(piece);
    if (!n) throw Error(fmt::format("ungültiges Netz {:?}", piece));
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace pelkar
