// The trusted proxies and the client a request counts for; the table itself is in
// client_table.h.

#include "base/http/client_table.h"

#include <algorithm>

#include "base/http/server_state.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace http_internal {

void answerWaits(WaitingAnswer& answer) {
  answer.waiting();
}

}  // namespace http_internal

bool HttpServer::State::isTrustedProxy(const asio::ip::address& a) const {
  if (opt.trustedProxies.empty()) return false;
  auto ip = parseIP(a.to_string());
  return ip &&
         std::ranges::any_of(opt.trustedProxies, [&](const IPNet& n) { return n.contains(*ip); });
}

// The client a request counts for: its peer, or behind a trusted proxy the address the
// proxies forward. Each proxy appends the address it saw, so the first element from the
// right that no trusted proxy wrote is the client's; what lies left of it the client wrote.
std::string HttpServer::State::clientOf(const Connection& c, const Headers& headers) const {
  if (!c.viaProxy) return c.client;
  std::vector<std::string> elements;
  for (const std::string& v : headers.values("X-Forwarded-For")) {
    for (const std::string& e : split(v, ",")) elements.emplace_back(trimSpace(e));
  }
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    error_code ec;
    auto a = asio::ip::make_address(*it, ec);
    if (ec) return c.client;
    if (isTrustedProxy(a)) continue;
    return ClientTable::keyOf(a);
  }
  return c.client;
}

}  // namespace pelkar
