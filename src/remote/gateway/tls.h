#pragma once
// Who may reach the gateway and how devices know it: the network allow-lists (one for every
// request, one for the technician's viewer paths, one per customer for devices), and the
// gateway's own certificate authority with its server certificate in the data folder's
// "tls", whose fingerprint devices pin (base/tls_pin.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/net.h"
#include "base/timeutil.h"
#include "platform/keyprotect.h"

namespace pelkar {

class rgw;

// A compiled allow-list. Written once at start-up, then only read, from any thread.
struct allowList {
  std::vector<IPNet> nets;
  bool all = false;

  // Rebuilds the list from its text: fields split at blanks, ",", ";" and line feeds;
  // "alle"/"all" (any case) allow everything, "privat" adds loopback, RFC 1918, the shared
  // and link-local ranges and the IPv6 local ranges; every other field is a network list
  // (parseCIDRs), and a field that does not parse is skipped without a message.
  void compile(std::string_view spec);
  // True for every address when `all`; false for a text that is no address.
  bool allowed(std::string_view addr) const;
};

// Whether a device of `customer` may connect from `addr`: yes without networks stored for
// the customer; no when they no longer parse or the address does not. Takes `mu`.
bool custAllowed(rgw& g, const std::string& customer, std::string_view addr);

// The network guard around a route table: the viewer list (when there is one) decides the
// viewer paths, the general list every other one. A refusal answers 403 "Zugriff aus diesem
// Netz nicht zugelassen" and is logged as "net.denied" at most once per address and 60 s.
Handler guard(rgw& g, Handler next);

// POST "/api/nets" (signed): stores or removes one customer's device networks.
void hNets(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

// GET "/download/ca.cer": the authority's certificate (DER) while "tls/ca.cer.pem" exists.
void hCA(rgw& g, ResponseWriter& w, Request& r);

struct rgwTLS {
  TlsConfig server;  // the chain (server certificate, then the CA's) and the server's key
  std::string caFP;  // fpOf the CA certificate
};

// Loads or makes the authority and the server certificate in `dataDir`/tls for `names`. A
// new authority is made only when both of its files are absent; present files that cannot
// be used stop with their name and the reason, and stay as they are. The stored server pair
// is reused while it was made for exactly these names, loads, lasts more than 30 more days
// and verifies against the current authority; otherwise a new one is made and written
// (failures of those writes leave the new pair in memory only). Throws Error.
rgwTLS rgwAutoTLS(const std::string& dataDir, const std::vector<std::string>& names,
                  const MasterKeys& keys, const Time& now = Time::now());

}  // namespace pelkar
