#include "portal/module.h"

#include "portal/handlers.h"
#include "portal/org_export.h"
#include "portal/org_portal.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "portal";
  m.attach = [](App& app) { indexOwnRequests(app.store()); };
  m.routes = [](Routes& r) {
    App& app = r.app();
    auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
      return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
    };
    // Any session: every decision goes by who the caller is, for end users, console users
    // and e-mail-code sessions alike.
    r.session("GET /api/portal/home", bind(hPortalHome));
    r.session("GET /api/portal/offering/{id}", bind(hPortalOffering));
    r.session("POST /api/portal/submit", bind(hPortalSubmit));
    r.session("GET /api/portal/requests", bind(hPortalRequests));
    r.session("GET /api/portal/requests/{id}", bind(hPortalRequest));
    r.session("POST /api/portal/requests/{id}/comment", bind(hPortalComment));
    r.session("POST /api/portal/requests/{id}/cancel", bind(hPortalCancel));
    r.session("GET /api/portal/activities", bind(hPortalActivities));
    r.session("POST /api/portal/activities/{id}", bind(hPortalActivityAction));
    r.session("GET /api/portal/articles", bind(hPortalArticles));

    // The e-mail-code login is open; everything it leads to sits behind orgPortal.
    r.open("POST /api/portal/otp/request",
           [&app](ResponseWriter& w, Request& q) { hOtpRequest(app, w, q); });
    r.open("POST /api/portal/otp/verify",
           [&app](ResponseWriter& w, Request& q) { hOtpVerify(app, w, q); });
    r.orgPortal("GET /api/portal/org/overview", bind(hOrgOverview));
    r.orgPortal("GET /api/portal/org/table/{kind}", bind(hOrgTable));
    r.orgPortal("GET /api/portal/org/ticket/{id}", bind(hOrgTicket));
    r.orgPortal("GET /api/portal/org/file/{obj}/{att}", bind(hOrgFile));
    r.orgPortal("GET /api/portal/org/template/{name}", bind(hOrgTemplate));
    r.orgPortal("GET /api/portal/org/compliance.pdf", bind(hOrgCompliancePDF));
    r.orgPortal("GET /api/portal/org/export", bind(hOrgExport), "Kundenportal: Dokumentenexport");
    // Console users export any customer they see; the refusal is recorded like the export.
    r.console("GET /api/orgexport/{id}",
              auditedExport(app, "Kundenexport (Archiv)", bind(hOrgExportConsole)));
  };
  return m;
}

}  // namespace

const Module& portalModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
