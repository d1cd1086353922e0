#pragma once
// TXT lookups through the system's stub resolver, on a resolver state of their own so that
// concurrent lookups share nothing and no caller's options leak into another's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelkar {

struct DnsOptions {
  // Per try; two tries, so a name server that never answers costs at most twice this.
  std::chrono::seconds perTry{5};
  int tries = 2;
};

// The TXT records of `name`, each record's character strings joined, in the order received.
// Nothing when the lookup failed: no such name, no TXT record, a time-out, a broken reply.
std::optional<std::vector<std::string>> lookupTXT(const std::string& name,
                                                  const DnsOptions& opts = {});

// Tests only: send every lookup to this IPv4 loopback server and port in place of the
// servers of /etc/resolv.conf; port 0 goes back to them.
void setDnsServerForTest(const std::string& ipv4, uint16_t port);

}  // namespace pelkar
