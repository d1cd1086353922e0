#pragma once
// The route table: every pattern with its access rule, applied as wrappers where the route
// is registered, so that handlers hold no session or role checks of their own.
//
// App::routes builds the table once per start from every module's routes (Module::routes, in
// list order). A module registers one line per route, in Go 1.22 pattern syntax
// (base/http/mux.h):
//
//   r.open("GET /healthz", hHealth);
//   r.console("GET /api/view/{id}", [&app](ResponseWriter& w, Request& q, const Perm& p) { … });
//
// Every registered handler is also guarded: an ApiError it throws is answered as
// {"error": message} with its status, any other exception is logged and answered 500 with
// a generic message, as long as nothing of the answer was sent yet.
//
// Every route reads at most kMaxJsonBody bytes of a request body (Request::body keeps no
// more; bodyTruncated() tells a cut-off body). A route that takes larger bodies raises the
// limit before it reads, e.g. an upload with r.setBodyLimit(uploadBodyLimit(maxKB)).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/seclog.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/perm.h"

namespace pelkar {

class App;

// Where the organisation portal's routes live; only e-mail-code sessions reach them.
inline constexpr std::string_view kOrgPortalPrefix = "/api/portal/org/";

class Routes {
 public:
  explicit Routes(App& app);

  // No session needed: the handler gets only the writer and the request.
  void open(std::string_view pattern, Handler h);
  // Any signed-in session, console and portal users alike (`auth`).
  void session(std::string_view pattern, PermHandler h);
  // Console users (`auth`, then `console`).
  void console(std::string_view pattern, PermHandler h);
  // Administrators (`auth`, then `adminOnly`).
  void admin(std::string_view pattern, PermHandler h);
  // The organisation portal: every pattern under kOrgPortalPrefix goes through here, and only
  // those (any other registration of such a path, and this one of any other path, throws
  // Error, so the start-up fails). Applies `auth`, then `orgPortal`, then, when `auditLabel`
  // is not empty, `auditedExport` with it.
  void orgPortal(std::string_view pattern, PermHandler h, std::string auditLabel = {});

  App& app() const { return app_; }
  // The finished table; the Routes object is not used afterwards.
  std::shared_ptr<ServeMux> mux() const { return mux_; }

 private:
  App& app_;
  std::shared_ptr<ServeMux> mux_;
};

// Room for the multipart framing around an uploaded file: boundaries, part headers and
// the small form fields beside the file.
inline constexpr size_t kMultipartOverhead = 4096;

// The body limit of an upload route whose largest file is `maxKB` KiB: the file plus
// kMultipartOverhead, saturating instead of overflowing; a limit of zero or less leaves
// room for the framing only.
size_t uploadBodyLimit(int64_t maxKB);

// Records the security-log event "export" with `label` (": " and the display name of the
// path value "id", or of the portal caller's own customer; the label alone when that names
// no object) before `h` runs, whatever `h` then does: a refused export stays on record too.
PermHandler auditedExport(App& app, std::string label, PermHandler h);

// The caller as the security log records them.
AuditCaller callerOf(const Perm& p);

// The header wrapper around the whole table: sets the security headers on every answer
// (HSTS over TLS only), "Cache-Control: no-store" under /api/, and refuses every /api/
// request whose method is not exactly GET unless it carries "X-Requested-With: Pelkar"
// (403 {"error":"fehlender Header"}).
Handler securityHeaders(Handler next);

// The outermost wrapper: answers only clients in an allowed network (auth/netguard.h, the
// setting "allowedNetworks" read per request, so a change counts from the next request).
// Others get 403 "Zugriff aus diesem Netz nicht erlaubt" as plain text, and one
// "net.denied" event per address and hour.
Handler guardNetwork(App& app, Handler next);

}  // namespace pelkar
