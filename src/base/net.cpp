#include "base/net.h"

#include <fmt/format.h>

#include "base/error.h"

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
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) throw bad("\"]\" fehlt");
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
  if (hostport.find('[', openFrom) != std::string_view::npos) throw bad("unerwartetes \"[\"");
  if (hostport.find(']', closeFrom) != std::string_view::npos) throw bad("unerwartetes \"]\"");
  return {std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string hostOfAddress(std::string_view addr) {
  try {
    return splitHostPort(addr).first;
  } catch (const Error&) {
    return std::string(addr);
  }
}

}  // namespace pelkar
