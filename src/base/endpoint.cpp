/*
 * Accepts a URL only when it names this machine and a port, by cutting it into scheme, authority
 * and path and comparing the host as text. No name is looked up, and a refusal at any step throws
 * the same message.
 */
#include "base/endpoint.h"

#include <charconv>

#include "base/error.h"

namespace pelkar {

namespace {

bool validPort(std::string_view p) {
  int port = 0;
  auto res = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is no digit, so the end pointer is what refuses
  // "80a"; "70000" parses and fails the range.
  return !p.empty() && res.ec == std::errc() && res.ptr == p.data() + p.size() && port >= 1 &&
         port <= 65535;
}

}  // namespace

std::string checkLoopbackEndpoint(std::string_view value, std::string_view var) {
  if (value.empty()) return {};
  const std::string notLocal =
      std::string(var) + " muss auf diesen Rechner zeigen (127.0.0.1, ::1 oder localhost)";
  std::string_view rest = value;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    throw Error(notLocal);
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A "?" or "#" before any slash ends up in the port instead and is refused by validPort.
  if (path.find_first_of("?#") != std::string_view::npos) throw Error(notLocal);
  std::string_view host, port;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" close is 4, the host is the three characters from 1 and the port starts at
    // 6.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") {
      throw Error(notLocal);
    }
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    // The first colon counts, so "localhost:80@other" leaves "80@other" as the port, which is
    // refused.
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos) throw Error(notLocal);
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const bool local = host == "127.0.0.1" || host == "::1" || host == "localhost";
  if (!local || !validPort(port)) throw Error(notLocal);
  // Removing slashes stops at the port's last digit at the latest.
  std::string out(value);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace pelkar
