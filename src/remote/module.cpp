#include "remote/module.h"

#include <fmt/format.h>

#include "auth/seclog.h"
#include "model/events.h"
#include "remote/hub/audit.h"
#include "remote/hub/authorize.h"
#include "remote/hub/console.h"
#include "remote/hub/direct.h"
#include "remote/hub/host_program.h"
#include "remote/hub/hub.h"
#include "remote/hub/mac_helper.h"
#include "remote/hub/recording.h"
#include "remote/hub/report.h"
#include "remote/macos/pkg.h"
#include "server/access.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "remote";
  m.attach = [](App& app) {
    rcRecordings& recs = app.attached().emplace<rcRecordings>(app);
    rcHub& hub = app.attached().emplace<rcHub>(app);
    auto auditor = std::make_shared<rcAuditor>(hub, recs);
    hub.trail = auditor;
    app.attached().emplace<rcAuditHolder>().auditor = std::move(auditor);
    // Direct sessions go first at shutdown: they end (audited) while the auditor stands, and
    // the demo host they may be talking to goes after them.
    app.attached().emplace<rcSimHost>();
    app.attached().emplace<rcDirectTasks>();
  };
  m.listen = [](App& app, ModelEvents& events) {
    events.objectsPurged.add(
        [&app](Tx& tx, const std::vector<std::string>& ids) { recWipeAfter(app, tx, ids); });
  };
  m.tasks = {{"Fernwartung: Sitzungswächter",
              [](App& app, std::stop_token stop) { rcWatchdog(app, std::move(stop)); }}};
  // In short reads and writes of its own: a writer waits for one of them, not for a walk of
  // every session.
  m.jobs = {{"Fernwartungsaufzeichnungen", nullptr, 0, [](App& app, Store& store, const Time& now) {
               if (!rcRecordingsOf(app).purgeDue(now)) return;
               const int n = recPurgeJob(app, store, now);
               if (n <= 0) return;
               SecEvent e;
               e.User = std::string(kSecLogServerUser);
               e.Event = "purge";
               e.Detail =
                   fmt::format("{} Fernwartungsaufzeichnungen nach Ablauf der Frist gelöscht", n);
               e.OK = true;
               if (SecLog* log = secLog(app)) log->add(std::move(e));
             }}};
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
    r.console("GET /api/rc/mac/script", bind(hRcMacScript));
    r.console("POST /api/rc/direct", bind(hRcDirect));
    r.console("GET /api/rc/direct/config", bind(hRcDirectConfig));
    r.console("POST /api/rc/direct/config", bind(hRcDirectConfigSave));
    r.console("GET /api/rc/direct/script/{platform}", bind(hRcDirectScript));
    r.open("GET /download/rfbhost", open(hDownloadRfbHost));
    r.open("GET /download/helper", open(hDownloadHelper));
    r.console("GET /api/rc-recordings/{id}", bind(hRecIndex));
    r.console("GET /api/rc-recordings/{id}/{n}", bind(hRecFrame));
    r.console("GET /api/rc/report.pdf", bind(hRCReport));
    r.orgPortal("GET /api/portal/org/remote", bind(hOrgRemote));
    r.orgPortal("GET /api/portal/org/remote.pdf", bind(hOrgRemotePDF));
  };
  m.roles = {{{"mac-paket"},
              [](const RoleCall& call) { return runMacPackage(call.args); },
              {{21, "mac-paket bundle|pkg|profile --out ZIEL ...", ""}}},
             {{"fernwartung-host"},
              [](const RoleCall& call) { return runRfbHost(call.args); },
              {{22,
                "fernwartung-host --config DATEI | --port 5900 --allow NETZ --password KENNWORT "
                "[--consent]",
                ""}}}};
  return m;
}

}  // namespace

const Module& remoteModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
