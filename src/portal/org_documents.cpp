// What a customer contact opens in the organisation portal besides the overview and the
// tables: one ticket of the customer with its working time, a stored file of the customer,
// a template filled for the customer and the compliance evidence. The customer is always the
// session's own; a request parameter can never name another one.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "compliance/pdf.h"
#include "compliance/templates.h"
#include "model/classes.h"
#include "model/history.h"
#include "model/lists.h"
#include "portal/org_portal.h"
#include "portal/tables/org_tables.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kTicketNotFound = "Ticket nicht gefunden";
constexpr std::string_view kFileNotFound = "Datei nicht gefunden";

const std::vector<std::string>* relation(const Obj& o, std::string_view name) {
  auto it = o.Rel.find(name);
  return it == o.Rel.end() ? nullptr : &it->second;
}

std::string relNames(const Tx& tx, const Obj& o, std::string_view name) {
  const std::vector<std::string>* ids = relation(o, name);
  return ids ? orgtab::names(tx, *ids) : std::string();
}

Json ticketView(const Tx& tx, const Obj& o, const Class& cls) {
  // What the provider noted for itself stays internal; the time it spent is part of what the
  // customer pays for, so a private time entry shows with its minutes under a neutral text.
  int64_t minutes = 0;
  Json log = Json::array();
  for (const LogEntry& e : o.Log) {
    minutes += e.Minutes;
    if (e.Private && e.Minutes <= 0) continue;
    log.push_back({{"at", formatRFC3339Nano(e.At)},
                   {"by", e.By.str()},
                   {"kind", e.Kind.str()},
                   {"text", e.Private ? std::string("Interne Tätigkeit") : e.Text},
                   {"minutes", e.Minutes}});
  }
  Json files = Json::array();
  for (const Attachment& a : o.Attachments) {
    files.push_back({{"id", a.ID}, {"name", a.Name}, {"size", a.Size}});
  }
  const Field* statusField = cls.field("status");
  auto mail = o.P.find("mailThread");
  return Json{
      {"id", o.ID},
      {"displayId", displayID(o)},
      {"class", cls.label},
      {"title", o.S("title")},
      {"description", o.S("description")},
      {"status",
       listLabel(tx.D().Lists, statusField ? statusField->list : std::string(), o.S("status"))},
      {"created", formatRFC3339Nano(o.Created)},
      {"affectedUser", relNames(tx, o, "affectedUser")},
      {"assignedTo", relNames(tx, o, "assignedTo")},
      {"resolution", o.S("resolutionDescription")},
      {"minutes", minutes},
      {"log", log.empty() ? Json(nullptr) : std::move(log)},
      {"attachments", files.empty() ? Json(nullptr) : std::move(files)},
      {"mail", mail == o.P.end() ? Json(nullptr) : mail->second},
  };
}

}  // namespace

void hOrgTicket(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  std::optional<Json> view = app.store().Read([&](const Tx& tx) -> std::optional<Json> {
    const Obj* o = tx.Get(id);
    if (!o || o->Deleted) return std::nullopt;
    const Class* cls = classByName(o->Class);
    if (!cls || (cls->kind != "workitem" && cls->kind != "activity")) return std::nullopt;
    // Only the first customer counts: a ticket that merely mentions this one is another's.
    if (o->R1("org").empty() || o->R1("org") != p.OwnOrg) return std::nullopt;
    return ticketView(tx, *o, *cls);
  });
  if (!view) throw ApiError(404, std::string(kTicketNotFound));
  writeJSON(w, *view);
}

void hOrgFile(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string objID = r.pathValue("obj");
  const std::string attID = r.pathValue("att");
  const std::string name = app.store().Read([&](const Tx& tx) {
    std::string found;
    const Obj* o = tx.Get(objID);
    if (!o || o->Deleted) return found;
    // Vault entries hold secrets that only administrators see after confirming who they
    // are; their files are no customer download, whoever the entry belongs to.
    if (o->Class == "Credential") return found;
    const std::string org = o->R1("org");
    const bool own = !org.empty() && org == p.OwnOrg;
    const bool global = o->Class == "AuditDocument" && org.empty();
    if (!own && !global) return found;
    for (const Attachment& a : o->Attachments) {
      if (a.ID == attID) found = a.Name;
    }
    return found;
  });
  if (name.empty()) throw ApiError(404, std::string(kFileNotFound));
  serveAttachment(app, w, r, objID, attID, name);
}

void hOrgTemplate(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  // The template handler fills for the "org" it is given when the caller sees it; here the
  // caller sees only its own customer and the query names nothing else.
  const std::string format = r.query("format");
  Request own(r.method(),
              r.rawPath() + "?org=" + queryEscape(p.OwnOrg) + "&format=" + queryEscape(format),
              r.headers());
  own.setRemoteAddr(r.remoteAddr());
  own.setPathValue("name", r.pathValue("name"));
  Perm scoped = p;
  scoped.Orgs = {p.OwnOrg};
  hTemplateDoc(app, w, own, scoped);
}

void hOrgCompliancePDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  CompliancePdf pdf;
  try {
    pdf = compliancePDF(app, p.OwnOrg, r.query("framework"), p.Name);
  } catch (const std::exception& e) {
    throw ApiError(404, e.what());
  }
  sendPDF(w, pdf.stem, std::move(pdf.bytes));
}

}  // namespace pelkar
