#pragma once
// The audit-document workflow: pre-filled drafts of every document with a template, their
// approval by the customer's management in the organisation portal (customer documents) or
// by the service provider in the console (its own documents), the customer's own uploads,
// and the guide to all documents or one. Every approved or uploaded version is filed as an
// attachment of the customer's AuditDocument object and is valid for 12 months.
//
// docFacts and docHintFacts copy what a document shows inside a transaction their caller
// holds, and docDraftPDF and docHintsPDF lay it out from them with no lock held (their forms
// that take a Tx do both inside it); the filing functions open their own transactions and are
// called outside any.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"
#include "compliance/template_vars.h"
#include "model/actors.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct AuditDoc;
struct Perm;

// How long an approved or uploaded version is valid, in calendar months.
inline constexpr int64_t kAuditDocValidity = 12;
// The largest upload body in the portal.
inline constexpr size_t kPortalDocMaxBody = 20971520;

// The text of a leading level-1 heading without inline markers; else `fallback`.
std::string docTitleFromMD(std::string_view markdown, std::string_view fallback);

// What a filled document of customer `orgID` shows from the store.
struct DocFacts {
  TemplateVars vars;
  std::string company;
  Time now;
};
DocFacts docFacts(const Tx& tx, std::string_view orgID);

// The row's template filled for the customer. Without `approver` a draft (banner, watermark and
// " – ENTWURF" in the footer); with one the approved version, ending in the customer's
// "Freigabevermerk". Throws Error when the row has no template.
std::string docDraftPDF(const DocFacts& facts, const AuditDoc& row, std::string_view approver);
std::string docDraftPDF(const Tx& tx, const AuditDoc& row, std::string_view orgID,
                        std::string_view approver);

// What the guide shows from the store: the rows of the register it covers (static) and each
// one's status.
struct DocHintFacts {
  std::vector<const AuditDoc*> rows;
  std::vector<std::string> statuses;
  bool all = false;
  std::string company;
  std::string customer;
  Time now;
};
// The guide to every document (empty `key`) or to the one of `key`, with each document's
// status for `orgID` (which may be empty). Throws ApiError 404 "Dokument nicht gefunden" for
// a key of no register row.
DocHintFacts docHintFacts(const Tx& tx, std::string_view orgID, std::string_view key);

struct DocHints {
  std::string bytes;
  std::string name;  // "Leitfaden-Audit-Dokumente" or "Hinweis-<title>", without date
};
DocHints docHintsPDF(const DocHintFacts& facts);
DocHints docHintsPDF(const Tx& tx, std::string_view orgID, std::string_view key);

// The draft of the row and the guide, their facts in a read transaction of their own and laid
// out after it: called outside any.
std::string docDraft(App& app, const AuditDoc& row, std::string_view orgID);
DocHints docHints(App& app, std::string_view orgID, std::string_view key);

// Files `bytes` as a new version of the row's document of customer `orgID`, made when
// missing: first transaction finds or makes the object, then the file is written while no
// lock is held, then the second transaction records it (validUntil now + `months` when above
// 0, "version", history note + ": " + file name). Throws the error of any step; a version
// whose record fails leaves no file behind. `beforeRecord`, when set, runs first inside the
// second transaction: tests make it throw.
void storeAuditDocFile(App& app, const AuditDoc& row, std::string_view orgID,
                       std::string_view fileName, const std::string& bytes, const Actor& actor,
                       std::string_view by, int64_t months, std::string_view note,
                       const std::function<void(Tx&)>& beforeRecord = {});

// The register row of a customer document (not the provider's, of the customer's scope, not
// automatic); else ApiError 400 "Dieses Dokument stellt Ihr IT-Dienstleister bereit.".
const AuditDoc& portalDoc(std::string_view key);

// Renders the approved version for the caller's own customer and files it. Throws Error
// "Dokument konnte nicht erzeugt werden" when it cannot be rendered, else any filing error.
void approvePortalDoc(App& app, const AuditDoc& row, const Perm& p, std::string_view note);

// The portal's routes under /api/portal/org/ (approve, approve-all, upload, dochint.pdf,
// draft.pdf) and the console's POST /api/auditdocs/{key}/approve and GET /api/dochints/pdf.
void hOrgDocApprove(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgDocApproveAll(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgDocUpload(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgDocHint(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgDraft(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hAuditDocApprove(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hDocHints(App& app, ResponseWriter& w, Request& r, const Perm& p);
void auditDocRoutes(Routes& r);

}  // namespace pelkar
