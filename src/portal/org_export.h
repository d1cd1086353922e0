#pragma once
// The audit export package of one customer: a ZIP archive, built in memory, with every
// export table as CSV, the stored audit documents, drafts of the missing ones, the compliance
// evidence per framework, the security proofs, the policy notes, the quarterly reports, the
// access reviews, the ISO 27001 evidence matrix with its overview and start page, the IT
// handbook and a table of contents ("LIESMICH.txt"). The organisation portal offers it to the
// customer's contact, the console to users who see the customer.
//
// Most documents of the package come from the service-provider operations, a folder above
// this one: they reach it through OrgExportProducers, which that folder fills in its attach
// step. A producer left unset counts as one that failed: its entry and its line are left out.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Tx;
struct AuditDoc;
struct Obj;
struct Perm;

// A document whose facts were taken inside a transaction, laid out when called, with no lock
// held; it throws when it cannot be made.
using OrgExportLater = std::function<std::string()>;

// The ISO part of the package, its facts taken inside the package's fourth read transaction;
// its documents are made after it.
struct OrgExportIso {
  std::string matrixCSV;    // "ISO27001/Nachweismatrix.csv"
  OrgExportLater coverPDF;  // "00-Audit-Uebersicht.pdf"
  // "00-Start.html" over the given entry names.
  std::function<std::string(std::string_view company, std::string_view orgName,
                            const std::vector<std::string>& files, const Time& now)>
      startHTML;
};

// The producers of the package. Every function throws (Error or ApiError) when it cannot
// make its document; the package then goes on without it.
struct OrgExportProducers {
  // Called outside any transaction: they open their own.
  // The quarterly report of the quarter key "2026-Q1".
  std::function<std::string(std::string_view orgID, std::string_view quarter)> report;
  // The policy notes, one topic (`key`) or all (empty key).
  std::function<std::string(std::string_view orgID, std::string_view key, std::string_view author)>
      policyNotes;
  // The customer's complete IT handbook, "00-Gesamtdokumentation.pdf".
  std::function<std::string(std::string_view orgID, std::string_view author)> handbook;

  // Called inside the package's read transactions; they take their facts there and return
  // the document's layout, which the package runs once the lock is released.
  // The security proof of the whole baseline (area and requirement empty), of one area or of
  // one baseline requirement, for any customer.
  std::function<OrgExportLater(const Tx& tx, std::string_view orgID, std::string_view area,
                               std::string_view reqID, std::string_view author)>
      secProof;
  // The guide to every audit document.
  std::function<OrgExportLater(const Tx& tx, std::string_view orgID)> docHints;
  // The draft of one document from its template.
  std::function<OrgExportLater(const Tx& tx, std::string_view orgID, const AuditDoc& row)> docDraft;
  // The ISO part; `reports` are the entry names of the quarterly reports in the package.
  std::function<OrgExportIso(const Tx& tx, const Obj& org, const std::vector<std::string>& reports,
                             std::string_view author)>
      iso;

  // Entry names, so that the matrix's evidence texts point to the files, and the tables
  // they are taken from.
  // A stored document from its status record (auditDocStatus) and its register row.
  std::function<std::string(const nlohmann::json& status, const AuditDoc& row)> docFile;
  std::function<std::string(std::string_view area)> secProofFile;
  std::function<std::string(std::string_view noteKey)> noteFile;
  // An access-review record of the customer's "accessReviews": its entry name and its CSV.
  std::function<std::string(const nlohmann::json& review)> reviewFile;
  std::function<std::string(const nlohmann::json& review)> reviewCSV;
  // The quarter keys "2026-Q1" … of the last n quarters at `now`, newest first.
  std::function<std::vector<std::string>(int n, const Time& now)> lastQuarters;
  // The security-proof areas and the policy-note topics (key, title), in their order.
  std::vector<std::string> secProofAreas;
  std::vector<std::pair<std::string, std::string>> noteTopics;
};

// The App's producers, made on first use. Attach steps only: afterwards they are only read.
OrgExportProducers& orgExportProducers(App& app);

struct OrgExportResult {
  std::string bytes;
  std::string fileName;  // "Audit-Paket-<name>-2026-03-10.zip"
};

// How long each step of one package took, in its order ("Tabellen und Dokumente",
// "Compliance" …), for measuring where a package's time goes.
using OrgExportSteps = std::vector<std::pair<std::string, std::chrono::nanoseconds>>;

// The package of the customer `orgID` made by `author`. Throws Error "Kunde nicht gefunden"
// when the id names no object or one without a display name, and Error when the archive
// cannot be finished. Opens its own transactions, so it is called outside any. With `steps`
// set, the time of every step is appended to it.
OrgExportResult orgExport(App& app, std::string_view orgID, std::string_view author,
                          OrgExportSteps* steps = nullptr);

// "%-40s" as the table of contents pads entry names: by characters, never cutting.
std::string padName(std::string_view name, size_t width = 40);

// GET /api/portal/org/export: the package of the caller's own customer.
void hOrgExport(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/orgexport/{id}: the package of a customer the console caller sees; 403 otherwise.
void hOrgExportConsole(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
