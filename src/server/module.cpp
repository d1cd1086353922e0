/*
 * Gathers the server's routes, start-up steps, job loop and command-line roles into one module
 * description. The description only holds functions; whoever runs the module calls them, passing
 * in the App or the route table. State that handlers share, such as the owners of long-running
 * jobs, is attached to the App and not kept here.
 */
#include "server/module.h"

#include "base/http/files.h"
#include "server/access.h"
#include "server/app.h"
#include "server/console.h"
#include "server/local_instance.h"
#include "server/login.h"
#include "server/long_requests.h"
#include "server/objects_api.h"
#include "server/reports.h"
#include "server/reset_password.h"
#include "server/routes.h"
#include "server/tasks.h"
#include "webfiles/web_files.h"

namespace pelkar {
namespace {

void addRoutes(Routes& r) {
  App& app = r.app();
  r.open("GET /healthz", [](ResponseWriter& w, Request&) { w.write("ok"); });
  // Without the trailing slash a browser resolves a page's relative links against "/" instead of
  // "/portal/".
  r.open("GET /portal", [](ResponseWriter& w, Request& q) { redirect(w, q, "/portal/", 302); });
  r.open("POST /api/local/shutdown",
         [&app](ResponseWriter& w, Request& q) { hLocalShutdown(app, w, q); });
  // The console and portal pages: every GET no other pattern takes.
  r.open("GET /", fileServer(webFiles()));
  addLoginRoutes(r);
  addObjectRoutes(r);
  addAttachmentRoutes(r);
  addHealthRoutes(r);
  addTaskRoutes(r);
  addReportRoutes(r);
  addJobRoutes(r);
}

Module make() {
  Module m;
  m.name = "server";
  m.tables = {{43, "reportList", buildReportList}, {44, "taskTable", buildTaskTable}};
  m.attach = [](App& a) {
    a.attached().emplace<AccessGuards>(a);
    // Must have run before a request starts or polls a job: both look up the job owners on the App
    // and throw when they are not attached.
    attachLongRequests(a);
  };
  m.seed = {{"Einrichtungsmarke", markSetUp}};
  m.routes = addRoutes;
  // The start is on record before the job loop's first pass.
  m.tasks = {{"Job-Schleife", [](App& a, std::stop_token stop) {
                recordServerStart(a);
                a.backgroundJobs(stop, a.config.jobEvery, a.config.saveEvery);
              }}};
  m.roles = {
      {{"console"},
       runConsole,
       {{1, "", "Konsole öffnen (startet bei Bedarf den lokalen Server)"},
        {2, "console --server URL", "Konsole mit einem entfernten Server verbinden"}}},
      {{"server"},
       runServer,
       {{3, "server [--listen :8080] [--data ORDNER] [--demo]", ""},
        {9, "server --tls auto ...", "HTTPS mit selbst erzeugtem Zertifikat"}}},
      {{"reset-password"},
       [](const RoleCall& call) { return resetPassword(call.args); },
       {{7, "reset-password --user BENUTZERNAME [--data ORDNER]", ""}}},
  };
  return m;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference;
// concurrent first calls still build it once.
const Module& serverModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
