#include "m365/client/mail_dns.h"

#include <string_view>

#include "base/text.h"

namespace pelkar {

bool txtSPF(const std::string& domain, const DnsOptions& opts) {
  auto records = lookupTXT(domain, opts);
  if (!records) return false;
  for (const std::string& r : *records) {
    if (toLower(r).starts_with("v=spf1")) return true;
  }
  return false;
}

std::pair<bool, std::string> txtDMARC(const std::string& domain, const DnsOptions& opts) {
  auto records = lookupTXT("_dmarc." + domain, opts);
  if (!records) return {false, ""};
  for (const std::string& r : *records) {
    if (!toLower(r).starts_with("v=dmarc1")) continue;
    std::string policy = "none";
    std::string_view rest = r;
    for (;;) {
      size_t semi = rest.find(';');
      std::string piece = std::string(trimSpace(toLower(rest.substr(0, semi))));
      if (piece.starts_with("p=")) policy = piece.substr(2);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return {true, policy};
  }
  return {false, ""};
}

}  // namespace pelkar
