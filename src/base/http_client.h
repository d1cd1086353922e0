#pragma once
// One outgoing HTTP(S) call for callers that need only status and body (webhooks): an
// HttpSession's exchange (base/http_exchange.h: a time limit for the whole of it, TLS peers
// verified against OpenSSL's defaults, so SSL_CERT_FILE applies, TLS 1.2 or newer, no
// redirect) whose answer past the cap fails the call.
//
// Thread-safe: each call uses its own handle. Errors are Error with a German text; the
// address in an error text is cut to scheme, host and port, as paths and queries of webhook
// addresses carry secrets.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelkar {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // the whole exchange
  size_t maxAnswer = 1 << 20;                                    // a longer answer fails the call
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Runs one exchange; any HTTP status is an answer, only transport failures throw.
HttpAnswer httpCall(const HttpCall& call);

// The parts of an absolute address that callers check: the scheme in lower case, the host
// without brackets around an IPv6 address, the port as written (empty when none).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
// Nothing when the text is no absolute address with a non-empty host.
std::optional<UrlParts> parseUrl(const std::string& url);

// "scheme://host[:port]" of an address, without user information, path, query or fragment
// (the text up to the first "/" after the scheme when it cannot be parsed).
std::string urlOrigin(const std::string& url);

}  // namespace pelkar
