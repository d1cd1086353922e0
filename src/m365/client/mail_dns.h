#pragma once
// The mail domain's published sender policies, read from DNS.

#include <string>
#include <utility>

#include "base/dns.h"

namespace pelkar {

// Whether `domain` publishes an SPF record (a TXT record beginning "v=spf1", in any case).
// A failed lookup gives false.
bool txtSPF(const std::string& domain, const DnsOptions& opts = {});

// Whether "_dmarc." + `domain` publishes a DMARC record, and the policy it asks for
// (lower-case; "none" when it names none). The first DMARC record decides; a failed lookup
// or no DMARC record gives (false, "").
std::pair<bool, std::string> txtDMARC(const std::string& domain, const DnsOptions& opts = {});

}  // namespace pelkar
