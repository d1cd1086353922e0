// The routes of the customer views (m365/views/views.h).

#include "m365/views/views.h"

#include "server/app.h"
#include "server/routes.h"

namespace pelkar {

void addViewRoutes(Routes& r) {
  App& app = r.app();
  using Fn = void (*)(App&, ResponseWriter&, Request&, const Perm&);
  const auto route = [&](std::string_view pattern, Fn fn) {
    // The handler outlives this function, so it keeps its own copy of fn and refers to the App,
    // which must live as long as the routes. It also turns the order of arguments: the handlers
    // take the App first.
    r.console(pattern,
              [&app, fn](ResponseWriter& w, Request& q, const Perm& p) { fn(app, w, q, p); });
  };
  route("GET /api/identity/security", hIdentitySecurity);
  route("GET /api/mail/security", hMailSecurity);
  route("POST /api/mail/quarantine", hQuarantineAction);
  route("GET /api/retention", hRetention);
  route("GET /api/archive", hArchiveOverview);
  route("POST /api/archive/enable", hArchiveEnable);
  route("GET /api/backup", hBackupOverview);
  route("POST /api/backup/{id}/connect", hBackupConnect);
  route("GET /api/m365/software", hM365Software);
  route("GET /api/m365/updates", hM365Updates);
}

}  // namespace pelkar
