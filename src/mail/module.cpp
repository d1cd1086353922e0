/*
 * Assembles the mail module's tables, hooks, routes, tasks and command-line role into one
 * descriptor, built on the first call and shared by reference afterwards.
 */
#include "mail/module.h"

#include "mail/import.h"
#include "mail/ingest.h"
#include "mail/mailbox.h"
#include "mail/notifier.h"
#include "model/events.h"
#include "server/app.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "mail";
  m.tables = {{kMailPatterns, "reTicketNo, reCasNo, reStyle, reBlock, reTags, reBlanks",
               buildMailPatterns}};
  m.attach = [](App& a) {
    indexMailLookups(a.store());
    // The event listener and the "Postausgang" task fetch this instance through notifier(), which
    // throws when none is attached, so it has to exist before either of them runs.
    a.attached().emplace<Notifier>(a);
    attachGraphSeam(a);
    attachGraphSender(a);
  };
  m.listen = [](App& a, ModelEvents& events) { notifier(a).listenTo(events); };
  m.routes = mailRoutes;
  m.tasks = {{"Support-Postfach", [](App& a, std::stop_token stop) { mailLoop(a, stop); }},
             {"Postausgang", [](App& a, std::stop_token stop) { notifier(a).worker(stop); }, 10}};
  m.roles = {{{"import-mails"},
              [](const RoleCall& call) { return runImportMails(call.args); },
              {{8, "import-mails --file IMPORT.json [--data ORDNER]", "(Server vorher beenden)"}}}};
  return m;
}

}  // namespace

const Module& mailModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
