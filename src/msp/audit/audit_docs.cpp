/*
 * Produces the audit documents of a customer as PDFs and stores approved or uploaded versions.
 * Drafts, approvals and guidance sheets follow one pattern: a short read transaction gathers plain
 * facts, and the rendering works on these after the transaction has ended. Approvals and uploads
 * then meet in storeAuditDocFile, which finds or creates the document object, writes the
 * attachment file and records it. The portal handlers act for the contact's own customer, the
 * console handlers for a customer named in the query, which they check first. Errors thrown as
 * ApiError carry the HTTP status; the handlers wrap other storage and rendering errors in one.
 */
#include "msp/audit/audit_docs.h"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/guides.h"
#include "compliance/templates.h"
#include "model/history.h"
#include "msp/audit/notes.h"
#include "render/download.h"
#include "render/markdown.h"
#include "render/markdown_pdf.h"
#include "render/pdf.h"
#include "server/app.h"
#include "server/form_data.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kClass = "AuditDocument";
constexpr std::string_view kProviderDoc = "Dieses Dokument stellt Ihr IT-Dienstleister bereit.";
constexpr std::string_view kNotRendered = "Dokument konnte nicht erzeugt werden";
constexpr std::string_view kNoDoc = "Dokument nicht gefunden";
constexpr std::string_view kDraftBanner =
    "ENTWURF – vorausgefüllt vom IT-Dienstleister, noch nicht von der Geschäftsführung "
    "freigegeben";

// Selects the wording added to a template: a draft banner, a note that replaces the customer's
// signature, or a note in the provider's name.
enum class Approval { None, Customer, Provider };

// The row's template filled for the customer, as a draft or with the approval note of one
// of the two approvers.
std::string renderDoc(const DocFacts& f, const AuditDoc& row, Approval kind,
                      std::string_view approver) {
  // Thrown as a plain Error, without an HTTP status; each handler decides what its caller gets to
  // see.
  if (row.Template.empty()) throw Error("Keine Vorlage für " + row.Title);
  const std::optional<std::string_view> text = templateText(row.Template);
  if (!text) throw Error("Vorlage nicht gefunden: " + row.Template);
  std::string md = fillTemplate(*text, f.vars);
  const std::string& company = f.company;
  const std::string stamp = localMinuteDE(f.now);
  if (kind == Approval::None) {
    // Read from the filled text, so a variable used in the heading appears in the title with its
    // value. The row's title serves only when the text does not open with a first-level heading.
    const std::string title = docTitleFromMD(md, row.Title);
    return markdownToPDF(md, title, company + " – " + title + " – ENTWURF",
                         {std::string(kDraftBanner)});
  }
  std::string title;
  if (kind == Approval::Customer) {
    title = docTitleFromMD(md, row.Title);
    md += fmt::format(
        "\n\n## Freigabevermerk\n\n**Freigegeben im Kundenportal durch:** {} am {}. Diese Fassung "
        "ersetzt die handschriftliche Unterschrift im Abschnitt „Freigabe“.\n",
        approver, stamp);
  } else {
    md += fmt::format(
        "\n\n## Freigabevermerk\n\n**Freigegeben durch den IT-Dienstleister {}:** {} am {}.\n",
        company, approver, stamp);
    title = docTitleFromMD(md, row.Title);
  }
  return markdownToPDF(md, title, company + " – " + title, {});
}

// Callers pass the time of the facts used for rendering, so the date in the name agrees with the
// one printed in the approval note, even if midnight passes in between.
std::string approvedName(const AuditDoc& row, const Time& now) {
  return safeFile(row.Title) + "-freigegeben-" + localDateISO(now) + ".pdf";
}

struct StatusLook {
  std::string text;
  pdfColor color;
};

// The order decides: an expired document reads "abgelaufen" even if a template exists. Any other
// status, the empty one included, falls through to the template test: a draft is enclosed if there
// is one, otherwise the document is missing.
StatusLook statusLook(std::string_view status, const AuditDoc& row) {
  if (status == "ok") return {"vorhanden (gültige Fassung)", pdfGreen};
  if (status == "auto") return {"automatisch im Audit-Paket", pdfGreen};
  if (status == "expired") return {"abgelaufen – erneuern", pdfAmber};
  if (!row.Template.empty()) return {"Entwurf liegt bei – Freigabe offen", pdfAmber};
  return {"fehlt – bitte bereitstellen", pdfRed};
}

std::string respShort(std::string_view resp) {
  if (resp == "msp") return "IT-Dienstleister";
  if (resp == "customer") return "Kunde";
  if (resp == "shared") return "gemeinsam";
  return {};
}

// Differs from respShort only for the customer, where the text names the management as the one
// responsible.
std::string respLong(std::string_view resp) {
  if (resp == "customer") return "Kunde (Geschäftsführung)";
  return respShort(resp);
}

// A status that is missing or not text becomes empty, which statusLook shows as open and the
// collective approval treats as not yet valid.
std::string statusOf(const Tx& tx, std::string_view orgID, const AuditDoc& row) {
  const Json st = auditDocStatus(tx, orgID, row);
  auto it = st.find("status");
  return it != st.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The extension of the last path element, lower-cased; empty when it has no dot.
std::string extensionOf(std::string_view name) {
  // Both separators count, since an uploaded name may carry a Windows path. "C:\a.b\Scan.PDF"
  // gives ".pdf", while "a.b/scan" gives an empty result because the dot belongs to the folder.
  const size_t slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return toLower(base.substr(dot));
}

bool acceptedUpload(std::string_view name) {
  static constexpr std::string_view kExt[] = {".pdf", ".docx", ".doc", ".xlsx",
                                              ".jpg", ".jpeg", ".png"};
  const std::string ext = extensionOf(name);
  for (std::string_view e : kExt) {
    if (ext == e) return true;
  }
  return false;
}

Actor actorOf(const Perm& p) {
  return Actor{p.UserID, p.Name};
}

}  // namespace

// Only the very first block counts; a heading that follows an introductory paragraph is not used.
std::string docTitleFromMD(std::string_view markdown, std::string_view fallback) {
  const std::vector<mdBlock> blocks = parseMarkdown(markdown);
  if (!blocks.empty() && blocks.front().Kind == "h1") return mdPlain(blocks.front().Text);
  return std::string(fallback);
}

// Everything a rendering needs from the store, gathered at one moment, so that the PDF can be
// built without holding the transaction.
DocFacts docFacts(const Tx& tx, std::string_view orgID) {
  return DocFacts{templateVars(tx, orgID), companyName(tx), tx.now()};
}

std::string docDraftPDF(const DocFacts& facts, const AuditDoc& row, std::string_view approver) {
  // An empty approver means a draft, so an approval must pass a non-empty name to get its note.
  return renderDoc(facts, row, approver.empty() ? Approval::None : Approval::Customer, approver);
}

std::string docDraftPDF(const Tx& tx, const AuditDoc& row, std::string_view orgID,
                        std::string_view approver) {
  // Tested before the facts are gathered, so a row without a template costs no reading of the
  // customer's variables.
  if (row.Template.empty()) throw Error("Keine Vorlage für " + row.Title);
  return docDraftPDF(docFacts(tx, orgID), row, approver);
}

DocHintFacts docHintFacts(const Tx& tx, std::string_view orgID, std::string_view key) {
  DocHintFacts f;
  for (const AuditDoc& d : auditDocs()) {
    // An empty key selects every document. The pointers are used after the transaction has ended,
    // so auditDocs must return a list that stays in place.
    if (key.empty() || d.Key == key) f.rows.push_back(&d);
  }
  if (f.rows.empty()) throw ApiError(404, std::string(kNoDoc));
  f.all = key.empty();
  f.company = companyName(tx);
  // An id that is empty or names something other than an organisation leaves the customer blank;
  // the sheet then omits the customer line.
  if (const Obj* org = orgID.empty() ? nullptr : tx.Get(orgID);
      org && org->Class == "Organisation") {
    f.customer = org->S("displayName");
  }
  f.now = tx.now();
  f.statuses.reserve(f.rows.size());
  // Entry i belongs to rows[i]; the rendering relies on both lists having the same length and
  // order.
  for (const AuditDoc* r : f.rows) f.statuses.push_back(statusOf(tx, orgID, *r));
  return f;
}

DocHints docHintsPDF(const Tx& tx, std::string_view orgID, std::string_view key) {
  return docHintsPDF(docHintFacts(tx, orgID, key));
}

// Needs at least one row, because the title and name of a single sheet come from the first.
// docHintFacts ensures this by answering an unknown key with 404.
DocHints docHintsPDF(const DocHintFacts& f) {
  const std::vector<const AuditDoc*>& rows = f.rows;
  const std::vector<std::string>& statuses = f.statuses;
  const bool all = f.all;
  const std::string& company = f.company;
  const std::string& customer = f.customer;
  const std::string title = all ? "Leitfaden Audit-Dokumente" : "Hinweis: " + rows.front()->Title;
  std::string footer = company + " – " + title;
  if (!customer.empty()) footer += " – " + customer;
  pdfDoc d(footer);
  d.newPage();
  std::string meta = fmt::format("IT-Dienstleister: {}\nStand: {}", company, localDateDE(f.now));
  if (!customer.empty()) meta = "Kunde: " + customer + "\n" + meta;
  pdfHeader(d, title, meta);

  if (all) {
    d.para(
        "Dieser Leitfaden erklärt jedes Dokument, das bei einem Audit nach ISO/IEC 27001, NIS2, "
        "BSI IT-Grundschutz oder DSGVO üblicherweise vorgelegt wird: wozu es dient, was "
        "hineingehört, wer es freigibt und wie oft es überprüft wird. Für Dokumente ohne gültige "
        "Fassung liegt im Audit-Paket ein vorausgefüllter Entwurf (Ordner dokumente/Entwuerfe/). "
        "Entwürfe gibt die Geschäftsführung im Kundenportal unter „Audit-Dokumente“ frei oder "
        "ersetzt sie durch eine eigene, unterschriebene Fassung.",
        9, false, pdfBlack);
    d.heading("Übersicht", 12);
    std::vector<std::vector<pdfCell>> table;
    for (size_t i = 0; i < rows.size(); ++i) {
      const StatusLook look = statusLook(statuses[i], *rows[i]);
      table.push_back(
          {{rows[i]->Title, {}, true}, {respShort(rows[i]->Resp)}, {look.text, look.color, true}});
    }
    d.table({{"Dokument", 4.6}, {"Zuständig", 1.5}, {"Status", 3}}, table, 8.5);
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    const AuditDoc& row = *rows[i];
    if (all) {
      // The position y falls as the page fills. A section starts on a new page when fewer than 230
      // units remain above the bottom margin: at kPdfBottom + 200 it breaks, at kPdfBottom + 300
      // it does not. The first section leaves the overview table's page in any case.
      if (i == 0 || d.y - 230 < kPdfBottom) d.newPage();
      d.heading(row.Title, 13);
    }
    const docGuide& g = docGuideFor(row.Key);
    const StatusLook look = statusLook(statuses[i], row);
    d.para(fmt::format("Zuständig: {} · Bezug: {}", respLong(row.Resp), row.Refs), 8.5, false,
           pdfGray);
    d.para("Status: " + look.text, 9.5, true, look.color);
    d.y -= 2;
    // Without a reason in the guide, the description from the document list is printed, so the
    // question does not stand without an answer.
    d.para("Wozu? " + (g.Why.empty() ? row.Desc : g.Why), 9.5, false, pdfBlack);
    if (!row.Auto.empty()) d.para("Wird automatisch erzeugt: " + row.Auto, 9, false, pdfBlack);
    if (!g.Contents.empty()) {
      d.para("Was gehört hinein?", 9.5, true, pdfBlue);
      pdfBullets(d, g.Contents, 9);
    }
    if (!g.Approve.empty()) {
      d.para("Freigabe: " + g.Approve + " · Überprüfung: " + g.Review, 9, false, pdfBlack);
    }
    // Documents of the provider get no portal instructions, since portalDoc refuses them there.
    if (!row.Template.empty() && row.Resp != "msp") {
      d.para(
          "So geht es: Im Kundenportal unter „Audit-Dokumente“ die vorausgefüllte Vorlage als "
          "Word herunterladen und anpassen – oder den Entwurf direkt freigeben bzw. eine eigene, "
          "unterschriebene Fassung hochladen.",
          8.5, false, pdfGray);
    }
    d.y -= 6;
  }
  return DocHints{d.bytes(title), all ? std::string("Leitfaden-Audit-Dokumente")
                                      : "Hinweis-" + safeFile(rows.front()->Title)};
}

std::string docDraft(App& app, const AuditDoc& row, std::string_view orgID) {
  if (row.Template.empty()) throw Error("Keine Vorlage für " + row.Title);
  // The read transaction ends before rendering starts: the facts are an argument and are complete
  // when docDraftPDF is entered.
  return docDraftPDF(app.store().Read([&](const Tx& tx) { return docFacts(tx, orgID); }), row, "");
}

DocHints docHints(App& app, std::string_view orgID, std::string_view key) {
  return docHintsPDF(app.store().Read([&](const Tx& tx) { return docHintFacts(tx, orgID, key); }));
}

// Works in two transactions with the file written between them, since the attachment's path needs
// the object's id. If the second one fails, the file is removed again but the document object from
// the first stays; the next attempt finds it by key and customer and uses it.
void storeAuditDocFile(App& app, const AuditDoc& row, std::string_view orgID,
                       std::string_view fileName, const std::string& bytes, const Actor& actor,
                       std::string_view by, int64_t months, std::string_view note,
                       const std::function<void(Tx&)>& beforeRecord) {
  const std::string objectID = app.store().Write([&](Tx& tx) {
    const Obj* found = nullptr;
    for (const Obj* o : tx.WithText(kClass, "docKey", row.Key)) {
      if (o->R1("org") == orgID) found = o;  // the last one in creation order
    }
    if (found) return found->ID;
    Obj d;
    d.Class = kClass;
    d.P["displayName"] = row.Title;
    d.P["docKey"] = row.Key;
    d.P["responsible"] = row.Resp;
    // A document without a customer gets no "org" relation, and the search above finds it again
    // because its first "org" reads as empty.
    if (!orgID.empty()) d.Rel["org"] = {std::string(orgID)};
    Obj* made = tx.Add(std::move(d));
    addHist(tx, *made, actor, "Nachweisdokument angelegt", {});
    return made->ID;
  });

  const std::string aid = newID();
  const DataDir& dir = app.store().dataDir();
  // Written before the record, so that no attachment entry is ever stored for a file that could
  // not be written.
  writeAttachment(dir, app.store().key(), objectID, aid, bytes);
  const std::string name(fileName);
  try {
    app.store().Write([&](Tx& tx) {
      // Runs in the same transaction as the record; if it throws, the record is not made and the
      // file is removed below.
      if (beforeRecord) beforeRecord(tx);
      Obj* o = tx.Mut(objectID);
      // The object was found in an earlier transaction and may have been deleted since.
      if (!o) throw Error(std::string(kObjectNotFound));
      const Time now = tx.now();
      o->Attachments.push_back(
          Attachment{aid, name, int64_t(bytes.size()), now.utc(), std::string(by)});
      // With zero or fewer months the expiry date already stored remains as it is.
      if (months > 0) o->SetT("validUntil", addMonths(now.utc(), months));
      // Counted after the new entry was added, so the first file is version 1 and the third
      // version 3.
      o->P["version"] = int64_t(o->Attachments.size());
      o->Modified = now;
      addHist(tx, *o, actor, std::string(note) + ": " + name, {});
    });
  } catch (const std::exception&) {
    // No record points to the file: it would only take room and hold the content.
    try {
      dir.fs().remove(joinPath(attachDir(dir, objectID), aid));
    } catch (const std::exception& gone) {
      logf("Nachweisdokument {}: Datei {} nicht entfernt: {}", objectID, aid, gone.what());
    }
    // Passes on the error that prevented the record. A failed removal has only been logged and
    // does not replace it.
    throw;
  }
}

// The gate for portal approvals and uploads: it lets through customer documents that are neither
// the provider's nor generated automatically. An unknown key gets the same answer as a provider
// document.
const AuditDoc& portalDoc(std::string_view key) {
  const AuditDoc* row = auditDocByKey(key);
  if (!row || row->Resp == "msp" || row->Scope != "customer" || !row->Auto.empty()) {
    throw ApiError(400, std::string(kProviderDoc));
  }
  return *row;
}

void approvePortalDoc(App& app, const AuditDoc& row, const Perm& p, std::string_view note) {
  std::string pdf;
  Time now;
  try {
    const DocFacts facts = app.store().Read([&](const Tx& tx) { return docFacts(tx, p.OwnOrg); });
    now = facts.now;
    pdf = docDraftPDF(facts, row, p.Name);
  } catch (const std::exception&) {
    // Replaces the detail of a failed rendering with one general text; errors from storing the
    // file below keep their own message.
    throw Error(std::string(kNotRendered));
  }
  storeAuditDocFile(app, row, p.OwnOrg, approvedName(row, now), pdf, actorOf(p),
                    p.Name + " (Kundenportal)", kAuditDocValidity, note);
}

void hOrgDocApprove(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  // Outside the try block, so its refusal keeps status 400 and is not turned into the 500 used for
  // failures further down.
  const AuditDoc& row = portalDoc(r.pathValue("key"));
  if (row.Template.empty()) {
    throw ApiError(400,
                   "Für dieses Dokument gibt es keinen Entwurf – bitte eine eigene Fassung "
                   "hochladen.");
  }
  try {
    approvePortalDoc(app, row, p, "Entwurf im Kundenportal freigegeben");
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

void hOrgDocApproveAll(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  bool confirmed = false;
  try {
    const Json body = readJSON(r);
    // Only a boolean true confirms. A body that cannot be read leaves the flag false and ends in
    // the same 400 as a missing confirmation.
    const Json* c = findKeyFold(body, "confirm");
    confirmed = c && c->is_boolean() && c->get<bool>();
  } catch (const std::exception&) {
  }
  if (!confirmed) throw ApiError(400, "Bitte bestätigen, dass die Entwürfe gelesen wurden.");

  // The open documents are collected first and approved after the transaction has ended, because
  // each approval opens transactions of its own.
  std::vector<const AuditDoc*> open;
  app.store().Read([&](const Tx& tx) {
    for (const AuditDoc& row : auditDocs()) {
      if (row.Resp == "msp" || row.Scope != "customer" || !row.Auto.empty()) continue;
      // Skips documents that already have a valid version, so repeating the call does not add
      // another file to them. Expired ones are approved again.
      if (row.Template.empty() || statusOf(tx, p.OwnOrg, row) == "ok") continue;
      open.push_back(&row);
    }
  });
  // Becomes an array with the first title; if nothing was open, the answer carries null.
  Json approved = nullptr;
  for (const AuditDoc* row : open) {
    try {
      approvePortalDoc(app, *row, p, "Entwurf im Kundenportal freigegeben (Sammelfreigabe)");
    } catch (const std::exception& e) {
      // Stops at the first failure. Documents approved before it stay approved, and the title in
      // the message shows where to continue; a repeated call takes up those still open.
      throw ApiError(500, row->Title + ": " + e.what());
    }
    approved.push_back(row->Title);
  }
  writeJSON(w, Json{{"ok", true}, {"approved", std::move(approved)}});
}

void hOrgDocUpload(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  // Refused before a byte of the body is read: the route table raised no limit for it.
  const AuditDoc& row = portalDoc(r.pathValue("key"));
  const FormFile file = requestFormFile(r, kPortalDocMaxBody, "file", "Datei zu groß (max. 20 MB)");
  const std::string name = uploadName(file.filename);
  // Checked before anything is stored, so a refused type creates no document object.
  if (!acceptedUpload(name)) throw ApiError(400, "Bitte PDF, Word, Excel oder ein Bild hochladen.");
  try {
    storeAuditDocFile(app, row, p.OwnOrg, name, file.content, actorOf(p),
                      p.Name + " (Kundenportal)", kAuditDocValidity,
                      "Fassung im Kundenportal hochgeladen");
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

void hOrgDocHint(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  DocHints h = docHints(app, p.OwnOrg, r.query("key"));
  sendPDF(w, h.name, std::move(h.bytes));
}

void hOrgDraft(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const AuditDoc* row = auditDocByKey(r.query("key"));
  if (!row || row->Template.empty()) throw ApiError(404, "Kein Entwurf");
  std::string pdf;
  try {
    pdf = docDraft(app, *row, p.OwnOrg);
  } catch (const std::exception&) {
    // A template that is listed but cannot be rendered looks to the contact like a missing draft.
    throw ApiError(404, "Kein Entwurf");
  }
  sendPDF(w, safeFile(row->Title) + "-ENTWURF", std::move(pdf));
}

void hAuditDocApprove(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!p.Profiles.count("admin") && !p.Profiles.count("advop")) {
    throw ApiError(403, std::string(kForbidden));
  }
  const AuditDoc* row = auditDocByKey(r.pathValue("key"));
  const std::string orgID = r.query("org");
  // The counterpart of portalDoc: only provider documents with a template pass, and only for a
  // customer this user may see.
  if (!row || row->Resp != "msp" || row->Template.empty() || !p.SeesOrg(orgID)) {
    throw ApiError(400,
                   "Nur Dokumente des IT-Dienstleisters mit Vorlage können hier freigegeben "
                   "werden – Kundendokumente gibt die Geschäftsführung im Kundenportal frei.");
  }
  std::string pdf;
  Time now;
  try {
    const DocFacts facts = app.store().Read([&](const Tx& tx) { return docFacts(tx, orgID); });
    now = facts.now;
    // Calls renderDoc directly, because docDraftPDF offers only the draft and the customer's
    // approval note.
    pdf = renderDoc(facts, *row, Approval::Provider, p.Name);
  } catch (const std::exception&) {
    throw ApiError(500, std::string(kNotRendered));
  }
  try {
    storeAuditDocFile(app, *row, orgID, approvedName(*row, now), pdf, actorOf(p), p.Name,
                      kAuditDocValidity, "Vom IT-Dienstleister freigegeben");
  } catch (const std::exception& e) {
    throw ApiError(500, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

void hDocHints(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string orgID = r.query("org");
  // A customer outside the user's view is answered as not found.
  if (!p.SeesOrg(orgID)) throw ApiError(404, "Kunde nicht gefunden");
  DocHints h = docHints(app, orgID, r.query("key"));
  sendPDF(w, h.name, std::move(h.bytes));
}

void auditDocRoutes(Routes& r) {
  App& app = r.app();
  // Adapts a handler with four parameters to the three the route table passes. The function
  // pointer is copied into the inner lambda, since the parameter is gone once bind returns; the
  // App is held by reference and must outlive the routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.orgPortal("POST /api/portal/org/docs/{key}/approve", bind(hOrgDocApprove));
  r.orgPortal("POST /api/portal/org/docs/approve-all", bind(hOrgDocApproveAll));
  r.orgPortal("POST /api/portal/org/docs/{key}/upload", bind(hOrgDocUpload));
  r.orgPortal("GET /api/portal/org/dochint.pdf", bind(hOrgDocHint));
  r.orgPortal("GET /api/portal/org/draft.pdf", bind(hOrgDraft));
  r.console("POST /api/auditdocs/{key}/approve", bind(hAuditDocApprove));
  r.console("GET /api/dochints/pdf", bind(hDocHints));
}

}  // namespace pelkar
