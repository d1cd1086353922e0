#include "server/routes.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "model/history.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'";

// Turns what a handler throws into an answer, while one can still be given. Sets the JSON
// body limit first, so that no route buffers more than readJSON looks at unless its handler
// raises the limit before it reads.
Handler guarded(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    try {
      r.setBodyLimit(kMaxJsonBody);
      h(w, r);
    } catch (const ApiError& e) {
      if (w.status() == 0 && !w.hijacked()) jsonErr(w, e.status(), e.what());
    } catch (const std::exception& e) {
      logf("{} {}: {}", r.method(), r.path(), e.what());
      if (w.status() == 0 && !w.hijacked()) jsonErr(w, 500, "Interner Fehler");
    }
  };
}

// The path of a route pattern: what follows the method and host, from the first "/".
std::string_view patternPath(std::string_view pattern) {
  const size_t slash = pattern.find('/');
  return slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
}

}  // namespace

Routes::Routes(App& app) : app_(app), mux_(std::make_shared<ServeMux>()) {}

void Routes::open(std::string_view pattern, Handler h) {
  // The organisation portal's routes take their customer from the session alone; one
  // registered behind another wrapper would answer password sessions too.
  if (hasPrefix(patternPath(pattern), kOrgPortalPrefix)) {
    throw Error(fmt::format("Route {}: nur über Routes::orgPortal", pattern));
  }
  mux_->handle(pattern, guarded(std::move(h)));
}

void Routes::session(std::string_view pattern, PermHandler h) {
  open(pattern, app_.auth(std::move(h)));
}

void Routes::console(std::string_view pattern, PermHandler h) {
  open(pattern, app_.auth(app_.console(std::move(h))));
}

void Routes::admin(std::string_view pattern, PermHandler h) {
  open(pattern, app_.auth(app_.adminOnly(std::move(h))));
}

void Routes::orgPortal(std::string_view pattern, PermHandler h, std::string auditLabel) {
  if (!hasPrefix(patternPath(pattern), kOrgPortalPrefix)) {
    throw Error(fmt::format("Route {}: liegt nicht unter {}", pattern, kOrgPortalPrefix));
  }
  if (!auditLabel.empty()) h = auditedExport(app_, std::move(auditLabel), std::move(h));
  mux_->handle(pattern, guarded(app_.auth(app_.orgPortal(std::move(h)))));
}

size_t uploadBodyLimit(int64_t maxKB) {
  if (maxKB <= 0) return kMultipartOverhead;
  auto kb = static_cast<uint64_t>(maxKB);
  if (kb > (SIZE_MAX - kMultipartOverhead) / 1024) return SIZE_MAX;
  return static_cast<size_t>(kb) * 1024 + kMultipartOverhead;
}

Handler securityHeaders(Handler next) {
  // The fields every answer carries, made once: setting them one by one cost the small
  // answers a noticeable share of their time.
  static const Headers kEvery = [] {
    Headers h;
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "same-origin");
    h.set("Content-Security-Policy", std::string(kCsp));
    h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
    return h;
  }();
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    Headers& h = w.header();
    if (h.empty()) {
      // Room for the handler's usual few and the writer's defaults, so that they do not
      // move the fields again.
      h.reserve(kEvery.fields().size() + 4);
      h = kEvery;
    } else {
      for (const auto& [name, value] : kEvery.fields()) h.set(name, value);
    }
    if (r.tls()) h.set("Strict-Transport-Security", "max-age=31536000");
    if (hasPrefix(r.path(), "/api/")) {
      h.set("Cache-Control", "no-store");
      // Only the program's own front ends send this header, and a cross-site form or
      // image cannot; so no other site can make a signed-in browser change anything.
      if (r.method() != "GET" && r.header("X-Requested-With") != "Pelkar") {
        jsonErr(w, 403, "fehlender Header");
        return;
      }
    }
    next(w, r);
  };
}

Handler App::routes() {
  Routes r(*this);
  for (const Module* m : modules()) {
    if (m->routes) m->routes(r);
  }
  return guardNetwork(
      *this, securityHeaders([mux = r.mux()](ResponseWriter& w, Request& q) { mux->serve(w, q); }));
}

AuditCaller callerOf(const Perm& p) {
  return AuditCaller{p.Name, p.UserID};
}

PermHandler auditedExport(App& app, std::string label, PermHandler h) {
  return [&app, label = std::move(label), h = std::move(h)](ResponseWriter& w, Request& q,
                                                            const Perm& p) {
    std::string id = q.pathValue("id");
    if (id.empty() && p.OrgPortal) id = p.OwnOrg;
    std::string name;
    if (!id.empty()) name = app.store().Read([&](const Tx& tx) { return nameOf(tx, id); });
    // An id that names nothing is recorded under the label alone, not with a dangling ": ".
    const std::string detail = name.empty() ? label : label + ": " + name;
    const AuditCaller who = callerOf(p);
    audit(secLog(app), &q, &who, "export", detail, true);
    h(w, q, p);
  };
}

}  // namespace pelkar
