/*
 * Binds the document makers to the producer table that orgExportProducers keeps for an App. The
 * functions taking a Tx read their data while it is open; proofs, hints and drafts then return a
 * second function that renders from the gathered facts later, without the Tx. Results that carry
 * an error text are turned into a thrown Error. The lambdas that capture app by reference need
 * that App to outlive the table.
 */
#include "msp/audit/export_producers.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "compliance/documents.h"
#include "msp/audit/access_review.h"
#include "msp/audit/audit_docs.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/iso_matrix.h"
#include "msp/audit/notes.h"
#include "msp/audit/secproof.h"
#include "msp/handbook.h"
#include "msp/org_report.h"
#include "msp/policy_notes.h"
#include "portal/org_export.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

void fillOrgExportProducers(App& app) {
  OrgExportProducers& p = orgExportProducers(app);
  p.report = [&app](std::string_view orgID, std::string_view quarter) {
    return orgReportPDF(app, orgID, quarter).bytes;
  };
  p.policyNotes = [&app](std::string_view orgID, std::string_view key, std::string_view author) {
    NotesPDF n = policyNotesPDF(app, orgID, key, author);
    if (!n.error.empty()) throw Error(n.error);
    // bytes is a member of a local, which return does not move by itself; std::move spares copying
    // the PDF.
    return std::move(n.bytes);
  };
  p.handbook = [&app](std::string_view orgID, std::string_view author) {
    OrgHandbook h = orgHandbook(app, orgID, author);
    if (!h.error.empty()) throw Error(h.error);
    return std::move(h.bytes);
  };
  p.secProof = [](const Tx& tx, std::string_view orgID, std::string_view area,
                  std::string_view reqID, std::string_view author) -> OrgExportLater {
    // The package is only ever made for a customer its caller may see.
    std::shared_ptr<const SecProofFacts> facts =
        secProofFacts(tx, orgID, area, reqID, [](std::string_view) { return true; });
    // The view behind author may end before this function runs, so its text is copied.
    return [facts, by = std::string(author)] {
      SecProof s = secProofPDF(*facts, by);
      if (!s.error.empty()) throw Error(s.error);
      return std::move(s.bytes);
    };
  };
  p.docHints = [](const Tx& tx, std::string_view orgID) -> OrgExportLater {
    auto facts = std::make_shared<const DocHintFacts>(docHintFacts(tx, orgID, ""));
    return [facts] { return docHintsPDF(*facts).bytes; };
  };
  p.docDraft = [](const Tx& tx, std::string_view orgID, const AuditDoc& row) -> OrgExportLater {
    if (row.Template.empty()) throw Error("Keine Vorlage für " + row.Title);
    auto facts = std::make_shared<const DocFacts>(docFacts(tx, orgID));
    // row is held by reference: the caller's AuditDoc must stay alive until the returned function
    // has run.
    return [facts, &row] { return docDraftPDF(*facts, row, ""); };
  };
  p.iso = [&app](const Tx& tx, const Obj& org, const std::vector<std::string>& reports,
                 std::string_view author) {
    auto ctx = std::make_shared<isoContext>(newIsoContext(app, tx, org.ID));
    // Must be set before isoMatrix, which works from this context.
    ctx->qbr = reports;
    auto rows = std::make_shared<std::vector<isoRow>>(isoMatrix(tx, org, *ctx));
    OrgExportIso iso;
    iso.matrixCSV = isoMatrixCSV(*rows);
    // The head is read here, while tx is open; ctx and rows are shared with startHTML, so both
    // documents show the same matrix.
    iso.coverPDF = [head = isoCoverHeadOf(tx, org), ctx, rows, by = std::string(author)] {
      return isoCoverPDF(head, *ctx, *rows, by);
    };
    iso.startHTML = [ctx, rows](std::string_view company, std::string_view orgName,
                                const std::vector<std::string>& files, const Time& now) {
      return isoStartHTML(company, orgName, *rows, *ctx, files, now);
    };
    return iso;
  };
  p.docFile = [](const nlohmann::json& status, const AuditDoc& row) {
    // A missing key counts as empty text, but a key holding something other than a string makes
    // value() throw.
    return docFile(isoDocState{status.value("status", ""), status.value("fileName", "")}, row);
  };
  p.secProofFile = [](std::string_view area) {
    std::string name = secProofFile(area);
    if (name.empty()) throw Error("unbekannter Bereich");
    return name;
  };
  p.noteFile = [](std::string_view key) {
    std::string name = noteFile(key);
    if (name.empty()) throw Error("Thema nicht gefunden");
    return name;
  };
  p.reviewFile = [](const nlohmann::json& r) { return reviewFile(r); };
  p.reviewCSV = [](const nlohmann::json& r) { return reviewCSV(r); };
  p.lastQuarters = [](int n, const Time& now) { return lastQuarters(n, now); };
  p.secProofAreas = secProofNodes();
  // emplace_back only appends, so without clear a second call would list each topic twice.
  p.noteTopics.clear();
  for (const policyNote& n : policyNotes()) p.noteTopics.emplace_back(n.Key, n.Title);
}

}  // namespace pelkar
