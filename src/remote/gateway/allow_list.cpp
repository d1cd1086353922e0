// The allow-lists alone, apart from the rest of tls.cpp, so that the state and its readers
// can be built into small programs (fuzz targets) without the HTTP surface.
#include <string>

#include "base/text.h"
#include "remote/gateway/tls.h"

namespace pelkar {
namespace {

constexpr std::string_view kGwPrivateNets[] = {
    "127.0.0.0/8",   "::1/128",        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
    "100.64.0.0/10", "169.254.0.0/16", "fe80::/10",  "fc00::/7",
};

std::vector<std::string_view> allowFields(std::string_view spec) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || spec[i] == ' ' || spec[i] == ',' || spec[i] == ';' || spec[i] == '\n') {
      if (i > start) out.push_back(spec.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

void allowList::compile(std::string_view spec) {
  std::vector<IPNet> out;
  bool any = false;
  for (std::string_view field : allowFields(spec)) {
    const std::string f = toLower(field);
    if (f == "alle" || f == "all") {
      any = true;
    } else if (f == "privat") {
      for (std::string_view n : kGwPrivateNets) out.push_back(*parseCIDR(n));
    } else {
      try {
        for (IPNet& n : parseCIDRs(field)) out.push_back(std::move(n));
      } catch (const std::exception&) {
        // An entry that does not parse is left out; the rest of the list still applies.
      }
    }
  }
  nets = std::move(out);
  all = any;
}

bool allowList::allowed(std::string_view addr) const {
  if (all) return true;
  const std::optional<std::vector<uint8_t>> ip = parseIP(addr);
  if (!ip) return false;
  for (const IPNet& n : nets) {
    if (n.contains(*ip)) return true;
  }
  return false;
}

}  // namespace pelkar
