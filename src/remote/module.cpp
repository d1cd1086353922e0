#include "remote/module.h"

#include "remote/authorize.h"
#include "remote/console.h"
#include "remote/hub.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "remote";
  m.attach = [](App& app) { app.attached().emplace<rcHub>(app); };
  m.routes = [](Routes& r) {
    App& app = r.app();
    auto open = [&app](void (*h)(App&, ResponseWriter&, Request&)) {
      return [&app, h](ResponseWriter& w, Request& q) { h(app, w, q); };
    };
    auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
      return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
    };
    // The helper program has no login session: its token is its key.
    r.open("POST /rc/hello", open(hRcHello));
    r.open("POST /rc/s/{sid}/poll", open(hRcPoll));
    r.open("POST /rc/s/{sid}/consent", open(hRcConsent));
    r.open("POST /rc/s/{sid}/end", open(hRcHelperEnd));
    r.console("POST /api/rc/connect", bind(hRcConnect));
    r.console("POST /api/rc/request", bind(hRcRequest));
    r.console("GET /api/rc/sessions", bind(hRcSessions));
    r.console("GET /api/rc/policy", bind(hRCPolicy));
    r.console("PUT /api/rc/policy", bind(hRCPolicy));
    r.console("GET /api/rc/{sid}/status", bind(hRcStatus));
    r.console("GET /api/rc/{sid}/stream", bind(hRcStream));
    r.console("GET /api/rc/{sid}/frame", bind(hRcFrame));
    r.console("POST /api/rc/{sid}/input", bind(hRcInput));
    r.console("POST /api/rc/{sid}/end", bind(hRcEnd));
  };
  return m;
}

}  // namespace

const Module& remoteModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
