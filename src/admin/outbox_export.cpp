/*
 * Answers three admin routes: the outbox list, a test mail to the caller and the export of the
 * stored document. Each handler takes what it needs from the store in one read transaction and
 * sends mail or writes the answer only after that has ended, so a slow mail server or client holds
 * no transaction open. JSON is built as text in memory first, which also means that a failure
 * while building it comes before any part of the answer is sent.
 */
#include "admin/outbox_export.h"

#include <fmt/format.h>

#include "admin/security.h"
#include "base/error.h"
#include "base/http/files.h"
#include "base/json.h"
#include "base/local_time.h"
#include "mail/notifier.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "server/settings.h"
#include "store/document.h"
#include "store/store.h"

namespace pelkar {
namespace {

// One record in the outbox's own key order, whatever order it was stored in.
void writeMailRec(JsonWriter& w, const OutboxRecord& rec) {
  const Json* r = rec.json();
  // A stored value that is not an object has no keys to put in order and goes out as it is.
  if (r && !r->is_object()) return w.value(*r);
  w.beginObject();
  if (r) {
    for (const char* k : {"at", "to", "subject", "body", "status", "rule", "id"}) {
      w.key(k);
      auto it = r->find(k);
      // A missing key is written as null, so each of these objects has the same seven keys.
      w.value(it == r->end() ? Json() : *it);
    }
    // The way of a mail sent at once, for the page to say which way each went.
    if (auto it = r->find("via"); it != r->end() && it->is_string()) {
      w.key("via");
      w.value(*it);
    }
  } else {
    // Without stored JSON the same seven keys, in the same order, come from the record's own
    // accessors; "via" is not written on this path.
    w.key("at");
    w.string(rec.at());
    w.key("to");
    w.beginArray();
    for (const std::string& a : rec.to()) w.string(a);
    w.endArray();
    const std::pair<const char*, std::string_view> texts[] = {{"subject", rec.subject()},
                                                              {"body", rec.body()},
                                                              {"status", rec.status()},
                                                              {"rule", rec.rule()},
                                                              {"id", rec.id()}};
    for (const auto& [k, v] : texts) {
      w.key(k);
      w.string(v);
    }
  }
  w.endObject();
}

void hOutbox(App& app, ResponseWriter& w, Request&, const Perm&) {
  std::string out;
  app.store().Read([&](const Tx& tx) {
    JsonWriter j(out);
    j.beginArray();
    const OutboxList& ob = tx.D().Outbox;
    // Walks from the end of the list, where the newest mail stands. The index is unsigned, so it
    // is tested before it is lowered: size 3 gives 2, 1, 0, and an empty list never enters the
    // loop.
    for (size_t i = ob.size(); i-- > 0;) writeMailRec(j, ob[i]);
    j.endArray();
  });
  writeJSONText(w, std::move(out));
}

void hTestMail(App& app, ResponseWriter& w, Request&, const Perm& p) {
  // The recipient comes from the caller's own account, not from the request. A missing account and
  // an empty address both end in the 400 below.
  const std::string to = app.store().Read([&](const Tx& tx) {
    const Obj* u = tx.Get(p.UserID);
    return u ? u->S("email") : std::string();
  });
  if (to.empty())
    return jsonErr(w, 400, "Für Ihr Benutzerkonto ist keine E-Mail-Adresse hinterlegt");
  try {
    notifier(app).send({to}, "Pelkar: Testnachricht", "Der SMTP-Kanal funktioniert.");
  } catch (const std::exception& e) {
    // The mailer's own error text goes to the administrator, who needs it to correct the SMTP
    // settings.
    return jsonErr(w, 400, std::string("Senden fehlgeschlagen: ") + e.what());
  }
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("ok");
  j.boolean(true);
  j.key("to");
  j.string(to);
  j.endObject();
  writeJSONText(w, std::move(out));
}

void hExport(App& app, ResponseWriter& w, Request&, const Perm&) {
  // Built before the header is written, so an exception here can still become an error answer.
  const std::string body = exportDocument(app);
  const std::string name = "pelkar-export-" + localDateISO(Time::now()) + ".json";
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Disposition", contentDisposition(name));
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

std::string exportDocument(App& app) {
  // Names the settings to leave out, as secretSetting judges them. Collected before the
  // transaction, which then only has to encode.
  std::vector<std::string_view> drop;
  for (const auto& [key, kind] : settingKeys()) {
    if (secretSetting(key)) drop.push_back(key);
  }
  std::string compact;
  app.store().Read([&](const Tx& tx) { encodeDataExport(tx.D(), compact, drop); });
  // Indented outside the transaction, so writers wait only for the compact pass.
  return jsonIndent(compact, " ");
}

void addOutboxExportRoutes(Routes& r) {
  App& app = r.app();
  r.admin("GET /api/outbox",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hOutbox(app, w, q, p); });
  r.admin("POST /api/settings/test-mail",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hTestMail(app, w, q, p); });
  // Only the export is wrapped in auditedExport; the other two routes are registered directly.
  r.admin("GET /api/export", auditedExport(app, "Komplettexport",
                                           [&app](ResponseWriter& w, Request& q, const Perm& p) {
                                             hExport(app, w, q, p);
                                           }));
}

}  // namespace pelkar
