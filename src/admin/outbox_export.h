#pragma once
// Three administrative routes beside the settings:
//
//   GET  /api/outbox               admin  the outbox's mails, newest first
//   POST /api/settings/test-mail   admin  one test mail to the caller over SMTP
//   GET  /api/export               admin  the whole database as JSON, without secrets,
//                                         sessions and performance samples (audited)
//
// Safe from any number of request threads; the outbox and the export each read one
// consistent state in a single read transaction.

#include <string>

namespace pelkar {

class App;
class Routes;

// The export's document: the stored document without secrets, sessions, performance
// samples and the secret settings, indented one blank.
std::string exportDocument(App& app);

void addOutboxExportRoutes(Routes& r);

}  // namespace pelkar
