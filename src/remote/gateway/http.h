#pragma once
// What the gateway answers over HTTP: the route tables with their public and signed halves,
// the wrappers every request passes (security headers and body limit, then the network
// guard of tls.h), the client address of a request, the JSON answers, the health route, the
// start page, the downloads and the embedded viewer files.
//
// Every handler runs on the request's own thread; the fields of `rgw` they read without
// `mu` are set before the listeners start.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/net.h"

namespace pelkar {

class rgw;

// The three assembled handlers, each inside secHeaders and the guard: both tables (the main
// listener without an internal API listener), the public table only (the main listener
// otherwise) and the signed table with GET "/healthz" (the internal API listener).
Handler routes(rgw& g);
Handler publicRoutes(rgw& g);
Handler apiRoutes(rgw& g);

// "X-Content-Type-Options", "Cache-Control" and "Strict-Transport-Security" on every answer,
// and the 1 MiB body limit on every request.
Handler secHeaders(Handler next);

// Whether a direct peer may speak for a client through "X-Forwarded-For": an address inside
// `trusted`, or, with no trusted networks configured, a loopback address.
bool rgwProxyTrusted(std::string_view addr, const std::vector<IPNet>& trusted);
// The client address used for allow-lists, failure counting and log lines: the peer's own,
// unless the peer is trusted and sends "X-Forwarded-For"; then, walking the header's
// elements from the right, trusted proxies are passed over and the first other element is
// the client when it parses as an address (else the peer counts).
std::string rgwClientIP(const Request& r, const std::vector<IPNet>& trusted);
// The viewer paths that the viewer allow-list decides: the page, its files and modules, the
// viewer's and the replay's links.
bool rgwViewerPath(std::string_view path);

// Every JSON answer: compact, map keys in ascending order, "<" ">" "&" escaped, one line feed.
void jsonOut(ResponseWriter& w, int status, const Json& v);

// A signed route's handler: the body is the one the wrapper read and checked.
using SignedHandler = std::function<void(ResponseWriter&, Request&, const std::string& body)>;
// The wrapper of every signed route: too many failures of the client answer 429; a request
// that fails the signature check counts a failure, is logged as "api.denied" and answered 401.
Handler signedRoute(rgw& g, SignedHandler h);

// A file download with the usual file serving (length, time, ranges, conditions): 404 when
// the file is missing, 403 when it may not be read, 500 otherwise.
void serveConfiguredFile(ResponseWriter& w, const Request& r, const std::string& path,
                         std::string_view downloadName);

void hHealth(rgw& g, ResponseWriter& w, Request& r);
void hStart(rgw& g, ResponseWriter& w, Request& r);
void hDownloadInfo(rgw& g, ResponseWriter& w, Request& r);
void hLog(rgw& g, ResponseWriter& w, Request& r, const std::string& body);

// One embedded viewer file with its type and the viewer's headers; 404 while it is missing.
Handler rgwStatic(std::string name, std::string contentType);
// The viewer's script modules: "/viewer/<name>.js" serves the embedded "viewer/<name>.js" as
// rgwStatic does; any other name below "/viewer/" is 404.
Handler rgwViewerModule();

}  // namespace pelkar
