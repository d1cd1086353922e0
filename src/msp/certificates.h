#pragma once
// The website certificate checks: a background loop reads the certificate each host in a
// customer's "websites" presents and keeps the results in the customer's "certs", for the
// expiry watch. Connections are made outside every store transaction, one at a time; the
// store is locked only for the short read at the start of a pass and one write per customer.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/tls_probe.h"

namespace pelkar {

class App;

struct CertTiming {
  std::chrono::milliseconds first{std::chrono::seconds(20)};  // before the first pass
  std::chrono::milliseconds every{std::chrono::minutes(30)};  // between passes
  TlsProbeLimits probe;
};

// Waits `first`, runs certJob, then again every `every` (a pass longer than that is followed
// at once, missed ticks do not pile up); returns as soon as `stop` is requested.
void certLoop(App& app, std::stop_token stop, const CertTiming& timing = {});

// One pass: every customer with hosts whose last check is 12 hours old or whose number of
// results no longer matches its hosts. In simulation (demo data, or the setting "m365Mode"
// "sim") no connection is made.
void certJob(App& app, std::stop_token stop, const TlsProbeLimits& limits = {});

// The hosts of a "websites" text: fields split at line feeds, commas, semicolons and blanks,
// "https://" or "http://", a path and one trailing "." removed; order and duplicates kept.
std::vector<std::string> websiteHosts(std::string_view text);

// The address a host is dialled at: the text itself when it already carries a port, an IPv6
// address in brackets with port 443, else the text with port 443.
std::string certAddress(std::string_view host);

// A connection error as "certs" keeps it: at most 120 bytes, cut at a character, then "…".
std::string certErrorText(std::string_view text);

// The check of one host: {"host", "notAfter", "issuer", "subject"} or {"host", "error"} (at
// most 120 bytes of the cause, cut at a character, then "…"). In simulation a stable made-up
// certificate whose end lies 12 days before to 127 days after today.
Json checkCert(std::stop_token stop, std::string_view host, bool simulate,
               const TlsProbeLimits& limits = {});

}  // namespace pelkar
